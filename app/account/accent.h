#pragma once

// The accent colour: the one the user picked (kept in the settings), the style sheets drawn
// with it, and the account menu's row of swatches that picks it.

#include <QString>

class QLabel;
class QToolButton;
class QWidget;

// The accent used while the settings store holds none.
inline constexpr const char* kDefaultAccent = "#2F6FED";
// The brand colour: the toolbar's, and that of Larkpad's own accent elements until the user
// picks an accent.
inline constexpr const char* kBrandColour = "#F59E0B";

// The text stored under "accent" for the application appName, empty when there is none. It is
// used as stored, never checked against the table.
QString storedAccent(const QString& appName);

// The colour of Larkpad's own accent elements (the primary buttons "Add note" and "Save", the
// card focus ring, the ring of the editor's selected colour): the accent picked, or the brand
// colour while none is (or what is stored is no colour).
QString accentColour();
// Makes hex the accent picked (empty: none) and gives accentColour() to the accent elements
// that exist, found by their object names; those built later ask accentColour() themselves.
void useAccent(const QString& hex);
// A primary button's style sheet in colour hex.
QString primaryButtonStyle(const QString& hex);

// The style sheets that carry an accent, each filled with hex.
QString accountButtonStyle(const QString& hex);
QString planLabelStyle(const QString& hex);
QString applicationAccentRule(const QString& hex);
QString swatchStyle(const QString& hex);

// The row of one swatch per accent colour, owned by owner. A click on a swatch, or Space or
// Return on it, gives its colour to the application rule, the account button, the plan label
// and the accent elements, and stores it for appName; window is the context of those
// handlers. The swatch of the accent picked is checked (a screen reader says so) and shows a
// check mark; the arrow keys and Tab move between the swatches, and the focused one is ringed.
// The row hands the focus it is given (when the menu reaches it by keyboard) to the checked
// swatch, or to the first.
QWidget* buildSwatchRow(QWidget* owner, QWidget* window, QToolButton* accountButton,
                        QLabel* planLabel, const QString& appName);
