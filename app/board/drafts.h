#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class DraftKeeper;
class LocalStore;
class NoteStore;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

// Keeps what the composer holds as a draft in the local store, so that the next start finds it
// back in the composer, without a question.
class ComposerDraft : public QObject {
public:
    ComposerDraft(QLineEdit* title, QPlainTextEdit* body, QObject* parent);
    ~ComposerDraft() override;

    // Puts a draft an earlier run left back into an empty composer; once a run.
    void bringBack();
    // The composer's note was added: no draft is left.
    void discard();

private:
    // The keeper for the local store of now; null without one.
    DraftKeeper* keeper();

    QPointer<QLineEdit> title;
    QPointer<QPlainTextEdit> body;
    LocalStore* keeperStore = nullptr;
    std::unique_ptr<DraftKeeper> keeping;
    bool broughtBack = false;
};

// Asks over window, when an earlier run closed while the editor held edits, whether to restore
// them: "Restore" opens the editor on the note with them, "Discard" drops them. True when an
// editor ran and ended accepted.
bool offerEditorDraft(QWidget* window, NoteStore& store);
