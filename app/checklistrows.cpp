/*
 * Builds a note editor's checklist: a column of rows, each with a done box, a text field and a
 * remove button, and an "+ Add item" button. The rows start from a JSON array of items with "text"
 * and "done". rowList keeps each row's box and field in order, and items() reads them back from
 * it. syncMode switches between this area and the body widget.
 */
#include "checklistrows.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

// The limit is raised before the text is set, because a QLineEdit's default maximum length of
// 32767 would cut a longer item short.
QLineEdit* wholeTextField(const QString& text)
{
    auto* field = new QLineEdit;
    field->setMaxLength(std::numeric_limits<int>::max());
    field->setText(text);
    return field;
}

ChecklistRows::ChecklistRows(QWidget* context, const QJsonArray& checklist)
    : context(context), checklistArea(new QWidget), layout(new QVBoxLayout(checklistArea))
{
    checklistArea->setObjectName(QStringLiteral("checklistArea"));
    layout->setContentsMargins(0, 0, 0, 0);

    for (const QJsonValue& element : checklist) {
        const QJsonObject item = element.toObject();
        addRow(item.value(QStringLiteral("text")).toString(),
               item.value(QStringLiteral("done")).toBool());
    }

    auto* addItem = new QPushButton(QStringLiteral("+ Add item"));
    addItem->setObjectName(QStringLiteral("addItemButton"));
    addItem->setAutoDefault(false);
    addItem->setStyleSheet(QStringLiteral("color:#5a5a5a;"));
    // context is the receiver, so the connection ends when context is destroyed.
    QObject::connect(addItem, &QPushButton::clicked, context, [this] { addRow(QString(), false); });
    layout->addWidget(addItem, 0, Qt::AlignLeft);
}

void ChecklistRows::addRow(const QString& text, bool done)
{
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
    remove->setStyleSheet(QStringLiteral("color:#b0362c;"));

    rowLayout->addWidget(check, 0);
    rowLayout->addWidget(edit, 1);
    rowLayout->addWidget(remove, 0);
    layout->addWidget(row, 0);
    // This entry is what items() reads; a row's check box pointer identifies it when it is
    // removed.
    rowList->append(Row{check, edit});

    // The list is captured by value rather than through this, and the entry is matched by the
    // row's check box.
    QObject::connect(remove, &QPushButton::clicked, context, [row, rows = rowList, check] {
        // Deferred: the click that runs this is still being delivered to the row's button.
        row->deleteLater();
        const auto found = std::find_if(rows->begin(), rows->end(),
                                        [check](const Row& entry) { return entry.check == check; });
        if (found != rows->end())
            rows->erase(found);
    });
}

void ChecklistRows::syncMode(bool on, QWidget* body)
{
    checklistArea->setVisible(on);
    body->setVisible(!on);
    // Turning the mode on with no rows gives one empty row to type into.
    if (on && rowList->isEmpty())
        addRow(QString(), false);
}

QJsonArray ChecklistRows::items() const
{
    QJsonArray items;
    for (const Row& row : std::as_const(*rowList)) {
        // Texts are saved trimmed, and a row that is blank or only spaces is left out of the
        // items.
        const QString text = row.edit->text().trimmed();
        if (text.isEmpty())
            continue;
        items.append(QJsonObject{{QStringLiteral("text"), text},
                                 {QStringLiteral("done"), row.check->isChecked()}});
    }
    return items;
}
