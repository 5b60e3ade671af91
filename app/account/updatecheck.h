#pragma once

#include <QString>
#include <QUrl>

class QWidget;

// "Check for updates": asks the service for the current version of appKey and reports it over
// window, offering the download only when it is newer than version (compared by its dotted
// numbers). Returns at once; the answers come in message boxes titled "Tesselo".
void startUpdateCheck(QWidget* window, const QString& appKey, const QString& version);

// The address that the service's download link leads to: the service base URL with link
// appended as text. Empty when link is empty or the result would leave the service's scheme,
// host or port, so a link can never send the browser to another site.
QUrl downloadAddress(const QString& link);
