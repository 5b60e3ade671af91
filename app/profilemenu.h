#pragma once

#include <QString>

class QWidget;

// The account button at the end of the toolbar.
class ProfileMenu {
public:
    ProfileMenu() = delete;

    // The account button for the application appName/appKey at version, owned by parent.
    static QWidget* makeButton(QWidget* parent, const QString& appName, const QString& appKey,
                               const QString& version);
};
