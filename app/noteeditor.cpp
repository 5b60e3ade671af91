#include "noteeditor.h"

#include "accent.h"
#include "apiclient.h"
#include "checklistrows.h"
#include "messages.h"
#include "notecard.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace {

const QString kTitle = QStringLiteral("Larkpad");

// What a screen reader calls each swatch, in palette order.
const QStringList kPaletteNames = {
    QStringLiteral("No colour"), QStringLiteral("Red"),   QStringLiteral("Orange"),
    QStringLiteral("Yellow"),    QStringLiteral("Green"), QStringLiteral("Blue"),
    QStringLiteral("Purple"),    QStringLiteral("Grey"),
};

using SwatchList = std::shared_ptr<QList<QToolButton*>>;

// The editor's dialog. While one of its requests waits it refuses to close (Escape, the close
// button), so that a request that fails still finds the dialog and every edit in it.
class EditorDialog : public QDialog {
public:
    using QDialog::QDialog;

    void reject() override
    {
        if (!waiting)
            QDialog::reject();
    }

    bool waiting = false;
};

// The widgets that the handlers read or switch; all belong to the dialog.
struct EditorWidgets {
    QLineEdit* title = nullptr;
    QCheckBox* checklistBox = nullptr;
    QPlainTextEdit* body = nullptr;
    QLineEdit* labels = nullptr;
    QCheckBox* pinned = nullptr;
    QPushButton* archive = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* save = nullptr;
};

// A push button of the dialog. None is auto-default: Return in the title, a checklist item or
// the labels would otherwise press the first button after it (a row's "×", say).
QPushButton* dialogButton(const QString& name, const QString& text, const QString& styleSheet)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAutoDefault(false);
    if (!styleSheet.isEmpty())
        button->setStyleSheet(styleSheet);
    return button;
}

QLineEdit* buildTitleField(const QJsonObject& note)
{
    auto* title = wholeTextField(note.value(QStringLiteral("title")).toString());
    title->setObjectName(QStringLiteral("titleEdit"));
    title->setPlaceholderText(QStringLiteral("Title"));
    title->setAccessibleName(QStringLiteral("Title"));
    title->setStyleSheet(QStringLiteral("font-size:16px;font-weight:600;"));
    return title;
}

QPlainTextEdit* buildBodyEditor(const QJsonObject& note)
{
    auto* body = new QPlainTextEdit;
    body->setObjectName(QStringLiteral("bodyEdit"));
    body->setPlainText(note.value(QStringLiteral("body")).toString());
    body->setPlaceholderText(QStringLiteral("Note text"));
    body->setAccessibleName(QStringLiteral("Note text"));
    body->setMinimumHeight(160);
    // Tab moves on to the next control instead of typing a tab, so no keyboard user is trapped.
    body->setTabChangesFocus(true);
    return body;
}

QString swatchStyle(const QString& hex, const QString& ring)
{
    return QStringLiteral("QToolButton{background:%1;border:2px solid %2;border-radius:15px;}")
        .arg(hex.isEmpty() ? QStringLiteral("#ffffff") : hex, ring);
}

// One swatch for a palette value. Checkable, so that assistive tools can tell the ringed one;
// its style sheet gives the checked state no look of its own.
QToolButton* buildSwatch(const QString& hex, const QString& name)
{
    auto* swatch = new QToolButton;
    swatch->setObjectName(QStringLiteral("swatch"));
    swatch->setProperty("hex", hex);
    swatch->setAccessibleName(name);
    swatch->setCheckable(true);
    swatch->setFixedSize(30, 30);
    swatch->setCursor(Qt::PointingHandCursor);
    swatch->setStyleSheet(swatchStyle(hex, QStringLiteral("#dddace")));
    return swatch;
}

// The labels as the field shows them: each element as text, joined by ", ".
QString labelsText(const QJsonObject& note)
{
    QStringList labels;
    for (const QJsonValue& label : note.value(QStringLiteral("labels")).toArray())
        labels.append(label.toString());
    return labels.join(QStringLiteral(", "));
}

QJsonArray labelsFromText(const QString& text)
{
    QJsonArray labels;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString label = part.trimmed();
        if (!label.isEmpty())
            labels.append(label);
    }
    return labels;
}

} // namespace

bool runNoteEditor(QWidget* parent, ApiClient& api, const QJsonObject& note)
{
    // On the heap: the dialog belongs to the main window, which may be destroyed while a
    // request of the dialog waits, and take the dialog with it.
    QPointer<EditorDialog> dialog = new EditorDialog(parent);
    dialog->setObjectName(QStringLiteral("noteEditor"));
    dialog->setWindowTitle(QStringLiteral("Note"));
    dialog->resize(520, 620);
    auto* column = new QVBoxLayout(dialog);
    EditorWidgets w;

    w.title = buildTitleField(note);
    column->addWidget(w.title);

    w.checklistBox = new QCheckBox(QStringLiteral("Checklist"));
    w.checklistBox->setObjectName(QStringLiteral("checklistBox"));
    column->addWidget(w.checklistBox);

    w.body = buildBodyEditor(note);
    column->addWidget(w.body);

    const QJsonArray checklist = note.value(QStringLiteral("checklist")).toArray();
    ChecklistRows rows(dialog, checklist);
    column->addWidget(rows.area());

    w.checklistBox->setChecked(!checklist.isEmpty());
    const auto syncMode = [&rows, &w] { rows.syncMode(w.checklistBox->isChecked(), w.body); };
    QObject::connect(w.checklistBox, &QCheckBox::toggled, dialog, syncMode);
    syncMode();

    column->addWidget(new QLabel(QStringLiteral("Color")));

    QString selectedColour = note.value(QStringLiteral("color")).toString();
    auto swatches = std::make_shared<QList<QToolButton*>>();
    const std::function<void()> refreshSwatches = [swatches, &selectedColour] {
        for (QToolButton* swatch : std::as_const(*swatches)) {
            const QString hex = swatch->property("hex").toString();
            const bool selected = hex == selectedColour;
            swatch->setStyleSheet(
                swatchStyle(hex, selected ? accentColour() : QStringLiteral("#dddace")));
            swatch->setChecked(selected);
        }
    };
    auto* swatchRow = new QHBoxLayout;
    for (qsizetype i = 0; i < kPalette.size(); ++i) {
        const QString hex = kPalette.at(i);
        QToolButton* swatch = buildSwatch(hex, kPaletteNames.value(i));
        // On toggled, not clicked: assistive tools toggle a checkable button without clicking
        // it. Toggling the selected swatch off only puts its check back: a colour stays chosen.
        QObject::connect(swatch, &QToolButton::toggled, dialog,
                         [hex, refreshSwatches, &selectedColour](bool checked) {
                             if (checked)
                                 selectedColour = hex;
                             if (checked || hex == selectedColour)
                                 refreshSwatches();
                         });
        swatches->append(swatch);
        swatchRow->addWidget(swatch);
    }
    swatchRow->addStretch(0);
    column->addLayout(swatchRow);
    refreshSwatches();

    column->addWidget(new QLabel(QStringLiteral("Labels (comma separated)")));
    w.labels = wholeTextField(labelsText(note));
    w.labels->setObjectName(QStringLiteral("labelsEdit"));
    w.labels->setAccessibleName(QStringLiteral("Labels"));
    column->addWidget(w.labels);

    w.pinned = new QCheckBox(QStringLiteral("Pinned"));
    w.pinned->setObjectName(QStringLiteral("pinnedBox"));
    w.pinned->setChecked(note.value(QStringLiteral("pinned")).toBool());
    column->addWidget(w.pinned);

    column->addStretch(0);

    const bool archived = note.value(QStringLiteral("archived")).toBool();
    w.archive =
        dialogButton(QStringLiteral("archiveButton"),
                     archived ? QStringLiteral("Unarchive") : QStringLiteral("Archive"), QString());
    w.remove = dialogButton(QStringLiteral("deleteButton"), QStringLiteral("Delete"),
                            QStringLiteral("color:#c0362c;"));
    w.cancel = dialogButton(QStringLiteral("cancelButton"), QStringLiteral("Cancel"), QString());
    w.save = dialogButton(QStringLiteral("saveButton"), QStringLiteral("Save"),
                          primaryButtonStyle(accentColour()));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(w.archive);
    buttonRow->addWidget(w.remove);
    buttonRow->addStretch(0);
    buttonRow->addWidget(w.cancel);
    buttonRow->addWidget(w.save);
    column->addLayout(buttonRow);

    const QString noteId = note.value(QStringLiteral("id")).toString();

    const auto buildNote = [&] {
        QJsonObject built;
        built.insert(QStringLiteral("title"), w.title->text());
        built.insert(QStringLiteral("color"), selectedColour);
        built.insert(QStringLiteral("pinned"), w.pinned->isChecked());
        built.insert(QStringLiteral("labels"), labelsFromText(w.labels->text()));
        const bool checklistMode = w.checklistBox->isChecked();
        built.insert(QStringLiteral("body"), checklistMode ? QString() : w.body->toPlainText());
        built.insert(QStringLiteral("checklist"), checklistMode ? rows.items() : QJsonArray());
        return built;
    };

    // Runs one request with the four buttons disabled, so that a second click cannot send a
    // second one. False when the dialog is gone by the time the request returns.
    const auto whileWaiting = [&](const std::function<void()>& request) {
        const QList<QPushButton*> buttons{w.archive, w.remove, w.cancel, w.save};
        dialog->waiting = true;
        for (QPushButton* button : buttons)
            button->setEnabled(false);
        request();
        if (!dialog)
            return false;
        dialog->waiting = false;
        for (QPushButton* button : buttons)
            button->setEnabled(true);
        return true;
    };

    // The dialog ends accepted only once the service has done what was asked; otherwise it
    // says why and stays open with every edit, so nothing typed is lost.
    const auto finish = [&](const ApiClient::Outcome& outcome, bool done, const QString& failed) {
        if (done)
            dialog->accept();
        else
            showWarning(dialog, kTitle, outcome.unauthorized() ? kSessionExpiredText : failed);
    };

    const auto sendNote = [&](const QJsonObject& built) {
        ApiClient::Outcome outcome;
        if (whileWaiting([&] { api.updateNote(noteId, built, &outcome); }))
            finish(outcome, outcome.ok(),
                   QStringLiteral("Couldn't save the note. Check your connection and try again."));
    };

    QObject::connect(w.save, &QPushButton::clicked, dialog, [&] { sendNote(buildNote()); });
    QObject::connect(w.archive, &QPushButton::clicked, dialog, [&] {
        QJsonObject built = buildNote();
        built.insert(QStringLiteral("archived"), !archived);
        sendNote(built);
    });
    QObject::connect(w.remove, &QPushButton::clicked, dialog, [&] {
        const bool yes = askYesNo(dialog, kTitle, QStringLiteral("Delete this note?"));
        if (!dialog || !yes)
            return;
        ApiClient::Outcome outcome;
        // A note that is already gone is as good as deleted.
        if (whileWaiting([&] { api.deleteNote(noteId, &outcome); }))
            finish(outcome, outcome.ok() || outcome.httpStatus == 404,
                   QStringLiteral("Couldn't delete the note. Check your connection and try "
                                  "again."));
    });
    QObject::connect(w.cancel, &QPushButton::clicked, dialog, [&] { dialog->reject(); });

    auto* saveShortcut = new QShortcut(QKeySequence::Save, dialog);
    QObject::connect(saveShortcut, &QShortcut::activated, w.save, &QPushButton::click);

    const bool accepted = dialog->exec() == QDialog::Accepted;
    delete dialog.data();
    return accepted;
}
