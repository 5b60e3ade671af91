// The drafts the board brings back after a run that ended abruptly: the composer's text, and
// the editor's unsaved edits after a question.
#include "board/drafts.h"

#include "editor/noteeditor.h"
#include "editor/plaintext.h"
#include "notes/activestore.h"
#include "notes/draftkeeper.h"
#include "notes/notestore.h"
#include "notes/waitingtexts.h"
#include "ui/messages.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

ComposerDraft::ComposerDraft(QLineEdit* title, QPlainTextEdit* body, QObject* parent)
    : QObject(parent), title(title), body(body)
{
    // Any change, typed or put in by an assistive tool or dictation; the keeper reads the
    // fields only when it writes.
    connect(title, &QLineEdit::textChanged, this, [this] {
        if (DraftKeeper* k = keeper())
            k->touched();
    });
    connect(body, &QPlainTextEdit::textChanged, this, [this] {
        if (DraftKeeper* k = keeper())
            k->touched();
    });
    // Leaving the composer writes what waits at once.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if ((old == this->title || old == this->body) && now != this->title && now != this->body)
            if (DraftKeeper* k = keeper())
                k->flush();
    });
}

ComposerDraft::~ComposerDraft()
{
    // The window closing normally keeps the text for the next start, as a kill would.
    if (keeping && localStore() == keeperStore)
        keeping->flush();
}

DraftKeeper* ComposerDraft::keeper()
{
    LocalStore* store = localStore();
    if (store != keeperStore) {
        keeping.reset();
        keeperStore = store;
        if (store)
            keeping = std::make_unique<DraftKeeper>(
                store, LocalStore::DraftKind::Composer, [this] {
                    LocalStore::Draft draft;
                    draft.note = {{QStringLiteral("title"), title ? title->text() : QString()},
                                  {QStringLiteral("body"),
                                   body ? exactPlainText(body) : QString()}};
                    return draft;
                });
    }
    return keeping.get();
}

void ComposerDraft::bringBack()
{
    if (broughtBack || !localStore())
        return;
    broughtBack = true;
    const std::optional<LocalStore::Draft> draft =
        localStore()->draft(LocalStore::DraftKind::Composer);
    if (!draft || !title || !body || !title->text().isEmpty() || !body->toPlainText().isEmpty())
        return;
    title->setText(draft->note.value(QStringLiteral("title")).toString());
    body->setPlainText(draft->note.value(QStringLiteral("body")).toString());
}

void ComposerDraft::discard()
{
    if (DraftKeeper* k = keeper())
        k->discard();
}

bool offerEditorDraft(QWidget* window, NoteStore& store)
{
    LocalStore* local = localStore();
    if (!local)
        return false;
    const std::optional<LocalStore::Draft> draft = local->draft(LocalStore::DraftKind::Editor);
    if (!draft)
        return false;
    QJsonObject opened = draft->opened;
    if (opened.isEmpty())
        opened = local->current(draft->noteId).value_or(QJsonObject());
    // A note unknown here: Save meets it gone and offers a new note, so nothing is lost.
    if (opened.isEmpty()) {
        opened = draft->note;
        opened.insert(QStringLiteral("id"), draft->noteId);
    }
    QString title = draft->note.value(QStringLiteral("title")).toString();
    if (title.isEmpty())
        title = opened.value(QStringLiteral("title")).toString();
    const QPointer<QWidget> self(window);
    const bool restore = askRestore(window, QStringLiteral("Larkpad"), restoreDraftText(title));
    if (!self || localStore() != local)
        return false;
    if (!restore) {
        local->removeDraft(LocalStore::DraftKind::Editor);
        return false;
    }
    return runNoteEditor(window, store, opened, draft->note);
}
