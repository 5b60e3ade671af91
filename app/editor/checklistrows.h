#pragma once

// The editor's checklist: its rows, each a done box and a text, and the "+ Add item" button.

#include <QJsonArray>
#include <QList>

#include <memory>

class QCheckBox;
class QLineEdit;
class QVBoxLayout;
class QWidget;

// A line edit holding text whole: the toolkit's default limit of 32,767 characters would cut a
// longer title, labels line or item, and Save would send it cut.
QLineEdit* wholeTextField(const QString& text);

class QPlainTextEdit;

// One checklist row of the editor: its done flag and its text. The row's widgets own these. A
// row loaded with the note remembers its text as loaded and as first shown, so that it goes back
// exactly as it came while nobody edits it.
struct Row {
    QCheckBox* check = nullptr;
    QLineEdit* edit = nullptr;
    bool loaded = false;
    QString loadedText;
    QString shownText;
};

// The editor's checklist area: the rows loaded with the note, the "+ Add item" button, then the
// rows added later. The row list is shared with every row's remove handler, so it stays valid
// for as long as any of them may run.
class ChecklistRows {
public:
    // The area with the "+ Add item" button and no rows yet; context is the dialog, the context
    // of every connection made here.
    explicit ChecklistRows(QWidget* context);

    QWidget* area() const { return checklistArea; }

    // One row per element of checklist, above the "+ Add item" button.
    void load(const QJsonArray& checklist);
    // Removes every row.
    void clear();
    // Appends a row below everything shown so far.
    void addRow(const QString& text, bool done);
    // Shows the rows (on) or body, moving nothing: for the mode the note opens in.
    void showMode(bool on, QWidget* body);
    // The user's switch: the side left behind moves into the side shown, so nothing is hidden
    // and nothing dropped. Into the rows, each non-blank line of body becomes an item (body is
    // emptied; with none, one empty row is added); into the text, the items become lines after
    // what body holds, and the rows go.
    void switchMode(bool on, QPlainTextEdit* body);
    // The rows as checklist items, in order. A loaded row whose text nobody edited goes as
    // loaded; any other is trimmed, and dropped when that leaves it empty.
    QJsonArray items() const;

    const QList<Row>& rows() const { return *rowList; }

private:
    QWidget* makeRow(Row& row, const QString& text, bool done);

    QWidget* context;
    QWidget* checklistArea;
    QVBoxLayout* layout;
    int loadedCount = 0;
    QList<QWidget*> spare;
    std::shared_ptr<QList<Row>> rowList = std::make_shared<QList<Row>>();
};
