#pragma once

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

// One checklist row of the editor: its done flag and its text. The row's widgets own these.
struct Row {
    QCheckBox* check = nullptr;
    QLineEdit* edit = nullptr;
};

// The editor's checklist area: the rows loaded with the note, the "+ Add item" button, then the
// rows added later. The row list is shared with every row's remove handler, so it stays valid
// for as long as any of them may run.
class ChecklistRows {
public:
    // The area with one row per element of checklist; context is the dialog, the context of
    // every connection made here.
    ChecklistRows(QWidget* context, const QJsonArray& checklist);

    QWidget* area() const { return checklistArea; }

    // Appends a row below everything shown so far.
    void addRow(const QString& text, bool done);
    // Shows the rows (on) or body; entering the rows with none adds one empty row. No text
    // moves between the two: the hidden one keeps its content.
    void syncMode(bool on, QWidget* body);
    // The rows as checklist items, in order: text trimmed, rows left empty by that dropped.
    QJsonArray items() const;

    const QList<Row>& rows() const { return *rowList; }

private:
    QWidget* context;
    QWidget* checklistArea;
    QVBoxLayout* layout;
    std::shared_ptr<QList<Row>> rowList = std::make_shared<QList<Row>>();
};
