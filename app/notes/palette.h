#pragma once

#include <QStringList>

// The colours a note may carry, as the editor offers them, in order; the first, empty, means
// no colour.
extern const QStringList kPalette;
