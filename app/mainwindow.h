/*
 * The notes board window, with its own service client and the note list it last fetched.
 */
#pragma once

#include "apiclient.h"

#include <QJsonArray>
#include <QMainWindow>

// The notes board.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void refresh();

private:
    ApiClient api;
    // Sent by refresh as the archived query value; false at start.
    bool showArchived = false;
    QJsonArray notes;
};
