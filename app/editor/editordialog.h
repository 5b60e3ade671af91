#pragma once

// The note editor's dialog and the builders of its controls, made in code; the editor fills
// them and wires them up.
#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

// The editor's dialog. While one of its requests waits it refuses to close (Escape, the close
// button), so that a request that fails still finds the dialog and every edit in it. With
// changes, closing asks first.
class EditorDialog : public QDialog {
public:
    using QDialog::QDialog;

    void reject() override;

    bool waiting = false;
    std::function<bool()> hasChanges;
    // Runs when the dialog is left without saving; false when the dialog is gone afterwards.
    std::function<bool()> beforeLeaving;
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
QPushButton* dialogButton(const QString& name, const QString& text, const QString& styleSheet);
QLineEdit* buildTitleField();
QPlainTextEdit* buildBodyEditor();
// What a screen reader calls the swatch at index of the palette.
QString paletteName(qsizetype index);
QString swatchStyle(const QString& hex, const QString& ring);
// One swatch for a palette value. Checkable, so that assistive tools can tell the ringed one;
// its style sheet gives the checked state no look of its own.
QToolButton* buildSwatch(const QString& hex, const QString& name);
