#include "noteeditor.h"

bool runNoteEditor(QWidget* parent, ApiClient& api, const QJsonObject& note)
{
    // The dialog does not exist yet: nothing is edited, so the board has nothing to reload.
    Q_UNUSED(parent);
    Q_UNUSED(api);
    Q_UNUSED(note);
    return false;
}
