#pragma once

#include <QString>

class QLabel;
class QToolButton;
class QWidget;

// The accent used while the settings store holds none.
inline constexpr const char* kDefaultAccent = "#2F6FED";

// The text stored under "accent" for the application appName, empty when there is none. It is
// used as stored, never checked against the table.
QString storedAccent(const QString& appName);

// The style sheets that carry an accent, each filled with hex.
QString accountButtonStyle(const QString& hex);
QString planLabelStyle(const QString& hex);
QString applicationAccentRule(const QString& hex);
QString swatchStyle(const QString& hex);

// The row of one swatch per accent colour, owned by owner. A click on a swatch gives its colour
// to the application rule, the account button and the plan label, and stores it for appName;
// window is the context of those handlers.
QWidget* buildSwatchRow(QWidget* owner, QWidget* window, QToolButton* accountButton,
                        QLabel* planLabel, const QString& appName);
