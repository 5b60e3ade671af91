#pragma once

#include <QString>

class QPlainTextEdit;

// The text of edit exactly as it stands: no-break spaces, U+2028 and tabs stay as typed; only
// the editor's paragraph breaks read back as "\n". toPlainText() would turn the first two into a
// space and a line break, and a save would change a note nobody edited.
QString exactPlainText(const QPlainTextEdit* edit);

// What to send for a text field: the loaded value while the field still shows what it showed
// when it was filled (shownAtStart), otherwise what it shows now.
inline QString sentText(const QString& loaded, const QString& shownAtStart, const QString& now)
{
    return now == shownAtStart ? loaded : now;
}
