#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Exchanges the user's work e-mail and password for a bearer token. Accepted once the token is
// held in Session::token and handed to the token store.
class LoginDialog : public QDialog {
    Q_OBJECT

public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    // One sign-in attempt with what the fields hold.
    void doLogin();

private:
    void buildLayout();

    QLineEdit* emailEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* signInButton = nullptr;
};
