// The colours a note may carry.
#include "notes/palette.h"

const QStringList kPalette = {
    QString(),
    QStringLiteral("#FDE7E9"),
    QStringLiteral("#FFF3D6"),
    QStringLiteral("#FEF9C3"),
    QStringLiteral("#E7F6E9"),
    QStringLiteral("#E0F2FE"),
    QStringLiteral("#EDE9FE"),
    QStringLiteral("#F1F5F9"),
};
