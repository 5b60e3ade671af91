/*
 * Sets the board's title and size, then fills the notes list from the service at once.
 */
#include "mainwindow.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Larkpad"));
    resize(1080, 720);
    refresh();
}

MainWindow::~MainWindow() = default;

void MainWindow::refresh()
{
    notes = api.listNotes(showArchived);
}
