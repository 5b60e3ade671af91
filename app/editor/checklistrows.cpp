// The editor's checklist: its rows, each a done box and a text, and the "+ Add item" button.
#include "editor/checklistrows.h"

#include "editor/plaintext.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

QLineEdit* wholeTextField(const QString& text)
{
    auto* field = new QLineEdit;
    // The limit is raised before the text goes in, because setText cuts the text to the field's
    // current maximum length; in the other order only the first 32,767 characters would be kept.
    field->setMaxLength(std::numeric_limits<int>::max());
    field->setText(text);
    return field;
}

ChecklistRows::ChecklistRows(QWidget* context)
    : context(context), checklistArea(new QWidget), layout(new QVBoxLayout(checklistArea))
{
    checklistArea->setObjectName(QStringLiteral("checklistArea"));
    // One rule for every row's remove button: a style sheet of each button's own would be
    // parsed once per row.
    checklistArea->setStyleSheet(QStringLiteral("QPushButton#removeRowButton{color:#b0362c;}"));
    layout->setContentsMargins(0, 0, 0, 0);

    auto* addItem = new QPushButton(QStringLiteral("+ Add item"));
    addItem->setObjectName(QStringLiteral("addItemButton"));
    addItem->setAutoDefault(false);
    addItem->setStyleSheet(QStringLiteral("color:#5a5a5a;"));
    // The click handler's connection has the dialog as its context, so it ends with the dialog;
    // each click appends an empty, unchecked row below the button.
    QObject::connect(addItem, &QPushButton::clicked, context, [this] { addRow(QString(), false); });
    // The button goes in first: loaded rows are later inserted above it at loadedCount, and added
    // rows are appended below it.
    layout->addWidget(addItem, 0, Qt::AlignLeft);
}

void ChecklistRows::load(const QJsonArray& checklist)
{
    // An element that is not an object reads as an empty object, so it gives an empty, unchecked
    // row.
    for (const QJsonValue& element : checklist) {
        const QJsonObject item = element.toObject();
        Row entry;
        entry.loaded = true;
        entry.loadedText = item.value(QStringLiteral("text")).toString();
        QWidget* row =
            makeRow(entry, entry.loadedText, item.value(QStringLiteral("done")).toBool());
        // Read back from the field, not copied from loadedText, so that items() compares the
        // field's text with what the field itself showed at first.
        entry.shownText = entry.edit->text();
        // Each loaded row takes the next index above the button: three items go to indices 0, 1
        // and 2, and the button moves to 3.
        layout->insertWidget(loadedCount++, row, 0);
        rowList->append(entry);
    }
}

void ChecklistRows::addRow(const QString& text, bool done)
{
    // Not marked loaded, so items() trims its text and drops it when that leaves it empty.
    Row entry;
    QWidget* row = makeRow(entry, text, done);
    layout->addWidget(row, 0);
    rowList->append(entry);
}

QWidget* ChecklistRows::makeRow(Row& entry, const QString& text, bool done)
{
    // A row parked by clear() is reused. Its checkbox pointer and remove handler stay the same, so
    // the handler still finds its entry. The row is renamed back, found again by its children's
    // names, and shown again.
    if (!spare.isEmpty()) {
        QWidget* row = spare.takeLast();
        row->setObjectName(QStringLiteral("checklistRow"));
        entry.check = row->findChild<QCheckBox*>(QStringLiteral("rowDone"));
        entry.edit = row->findChild<QLineEdit*>(QStringLiteral("rowText"));
        entry.check->setChecked(done);
        entry.edit->setText(text);
        row->show();
        return row;
    }

    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("checklistRow"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);

    auto* check = new QCheckBox;
    check->setObjectName(QStringLiteral("rowDone"));
    check->setAccessibleName(QStringLiteral("Done"));
    check->setChecked(done);

    auto* edit = wholeTextField(text);
    edit->setObjectName(QStringLiteral("rowText"));
    edit->setAccessibleName(QStringLiteral("Checklist item"));

    auto* remove = new QPushButton(QStringLiteral("×"));
    remove->setObjectName(QStringLiteral("removeRowButton"));
    remove->setAccessibleName(QStringLiteral("Remove item"));
    remove->setAutoDefault(false);
    remove->setFixedWidth(28);

    rowLayout->addWidget(check, 0);
    rowLayout->addWidget(edit, 1);
    rowLayout->addWidget(remove, 0);
    entry.check = check;
    entry.edit = edit;

    // The handler finds its entry by checkbox pointer, not by index, because removing other rows
    // shifts the indexes. It holds its own share of the row list.
    QObject::connect(remove, &QPushButton::clicked, context, [row, rows = rowList, check] {
        // Deferred: the click that runs this is still being delivered to the row's button.
        row->deleteLater();
        const auto found = std::find_if(rows->begin(), rows->end(),
                                        [check](const Row& entry) { return entry.check == check; });
        if (found != rows->end())
            rows->erase(found);
    });
    return row;
}

void ChecklistRows::showMode(bool on, QWidget* body)
{
    checklistArea->setVisible(on);
    body->setVisible(!on);
}

void ChecklistRows::switchMode(bool on, QPlainTextEdit* body)
{
    if (on) {
        // Into the rows, each non-blank line becomes one row, untrimmed and unchecked, below any
        // rows already there: a body of "a", an empty line and "  b" gives the rows "a" and "  b".
        const QStringList lines = exactPlainText(body).split(QLatin1Char('\n'));
        for (const QString& line : lines)
            if (!line.trimmed().isEmpty())
                addRow(line, false);
        // The body is emptied so that its content is held only by the rows.
        body->clear();
        if (rowList->isEmpty())
            addRow(QString(), false);
    } else {
        QStringList lines;
        // Back to the text, rows are kept only if they hold more than spaces, and they are
        // appended as lines: a body of "x" and rows "a" and "b" give "x", "a" and "b" on three
        // lines.
        for (const Row& row : std::as_const(*rowList))
            if (!row.edit->text().trimmed().isEmpty())
                lines.append(row.edit->text());
        // With no non-blank rows, the body is left exactly as it was.
        if (!lines.isEmpty()) {
            QString text = exactPlainText(body);
            // A newline is added only when the body has text that does not already end with one,
            // so that the first item starts its own line.
            if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
                text += QLatin1Char('\n');
            body->setPlainText(text + lines.join(QLatin1Char('\n')));
        }
        clear();
    }
    showMode(on, body);
}

void ChecklistRows::clear()
{
    // Kept, hidden, for the next rows: filling the editor anew then makes no widgets.
    for (const Row& row : std::as_const(*rowList)) {
        // The checkbox's parent is the row widget, because the row's layout reparents every widget
        // added to it.
        QWidget* widget = row.check->parentWidget();
        layout->removeWidget(widget);
        widget->hide();
        widget->setObjectName(QStringLiteral("spareRow"));
        spare.append(widget);
    }
    rowList->clear();
    // Reset so that the next load inserts its rows at the top again.
    loadedCount = 0;
}

QJsonArray ChecklistRows::items() const
{
    QJsonArray items;
    for (const Row& row : std::as_const(*rowList)) {
        QString text = row.edit->text();
        // A loaded row that nobody edited goes back as loaded, blank or padded: " milk " stays "
        // milk ". Any other row is trimmed, and a row left empty is dropped. The done flag always
        // comes from the box.
        if (row.loaded && text == row.shownText) {
            text = row.loadedText;
        } else {
            text = text.trimmed();
            if (text.isEmpty())
                continue;
        }
        items.append(QJsonObject{{QStringLiteral("text"), text},
                                 {QStringLiteral("done"), row.check->isChecked()}});
    }
    return items;
}
