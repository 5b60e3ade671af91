// The main window: the toolbar, the composer and the board of the note store's list; opening,
// pinning and adding notes, and when the list is loaded again.
#include "board/mainwindow.h"

#include "account/accent.h"
#include "account/profilemenu.h"
#include "board/board.h"
#include "board/boardreload.h"
#include "board/drafts.h"
#include "board/notecard.h"
#include "board/offlinebanner.h"
#include "board/sessionbanner.h"
#include "editor/noteeditor.h"
#include "editor/plaintext.h"
#include "notes/waitingtexts.h"
#include "session/session.h"
#include "ui/messages.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// Marks a service call (or an editor) in progress while it lives, and tells afterwards
// whether the window outlived it. When the outermost one ends, the cards replaced meanwhile
// go to deferred deletion.
class MainWindow::WaitScope {
public:
    explicit WaitScope(MainWindow* window) : window(window) { ++window->waits; }
    ~WaitScope()
    {
        if (!window || --window->waits > 0)
            return;
        for (const QPointer<QWidget>& card : std::as_const(window->retiredCards))
            if (card)
                card->deleteLater();
        window->retiredCards.clear();
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

    bool windowAlive() const { return !window.isNull(); }

private:
    QPointer<MainWindow> window;
};

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Larkpad"));
    resize(1080, 720);

    buildToolBar();

    auto* central = new QWidget;
    central->setObjectName(QStringLiteral("centralColumn"));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(central);

    offlineBanner = new OfflineBanner([this] { retryOffline(); });
    column->addWidget(offlineBanner, 0);
    sessionBanner = new SessionBanner([this] { signInFromBanner(); });
    column->addWidget(sessionBanner, 0);
    buildComposer(column);
    composerDraft = new ComposerDraft(newTitle, newBody, this);
    buildBoard(column);
    reloads = new ReloadSchedule(this, [this] { reloadInBackground(); });

    store = new NoteStore(this);
    connect(store, &NoteStore::listLoaded, reloads, &ReloadSchedule::loaded);
    connect(store, &NoteStore::listLoaded, this, [this] { serviceAnswered(); });
    connect(store, &NoteStore::signInNeeded, this, [this] { showSessionExpired(); });
    connect(store, &NoteStore::listChanged, this,
            [this](NoteStore::Change why) { showList(why); });
    connect(store, &NoteStore::listEdited, this, [this](const ListEdit& edit) { showChanges(edit); });
    connect(store, &NoteStore::waitingChanged, this, [this] { showWaiting(); });
    // The feed lost its place: a full load, as nobody asked for it, gives it a new one.
    connect(store, &NoteStore::fullLoadNeeded, this, [this] {
        if (waits == 0 && !signingOut())
            loadList(ApiClient::Renewal::Never);
    });
    connect(store, &NoteStore::keptAsCopy, this, [this](const QString& title) {
        showNotice(this, QStringLiteral("Larkpad"), keptAsCopyText(title));
    });
    connect(store, &NoteStore::deletionKept, this, [this](const QString& title) {
        showNotice(this, QStringLiteral("Larkpad"), deletionKeptText(title));
    });
    // With a cache the window opens on the cached board and account, and the live list
    // follows.
    if (store->loadCached()) {
        const Account& account = store->account();
        if (!account.isEmpty())
            showAccount(accountButton, account);
        // The account a renewed sign-in must be of, also before the service answers.
        if (Session::email.isEmpty())
            Session::email = account.email;
        QTimer::singleShot(0, this, [this] { refresh(); });
    } else {
        refresh();
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::buildToolBar()
{
    QToolBar* bar = addToolBar(QStringLiteral("top"));
    bar->setObjectName(QStringLiteral("topToolBar"));
    bar->setMovable(false);
    // Its only context menu would offer to hide the toolbar, with no way to bring it back.
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    bar->setStyleSheet(QStringLiteral(
        "QToolBar{background:#F59E0B;spacing:8px;padding:4px 10px;} QLabel{color:white;}"));

    auto* title = new QLabel(QStringLiteral("<b style='font-size:15px;'>Larkpad</b>"));
    title->setObjectName(QStringLiteral("appTitle"));
    title->setAccessibleName(QStringLiteral("Larkpad"));
    bar->addWidget(title);

    auto* spacer = new QWidget;
    spacer->setObjectName(QStringLiteral("toolBarSpacer"));
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);

    search = new QLineEdit;
    search->setObjectName(QStringLiteral("searchEdit"));
    search->setPlaceholderText(QStringLiteral("Search notes"));
    search->setAccessibleName(QStringLiteral("Search notes"));
    search->setFixedWidth(220);
    connect(search, &QLineEdit::textChanged, this, [this] { renderCards(); });
    bar->addWidget(search);
    auto* findShortcut = new QShortcut(QKeySequence::Find, this);
    connect(findShortcut, &QShortcut::activated, search, [this] {
        search->setFocus(Qt::ShortcutFocusReason);
        search->selectAll();
    });

    auto* archived = new QToolButton;
    archived->setObjectName(QStringLiteral("archivedButton"));
    archived->setText(QStringLiteral("Archived"));
    archived->setAccessibleName(QStringLiteral("Archived"));
    archived->setCheckable(true);
    archived->setStyleSheet(
        QStringLiteral("QToolButton{color:white;padding:4px 10px;} "
                       "QToolButton:checked{background:rgba(255,255,255,51);border-radius:6px;}"));
    // Queued: the toolkit still touches the button after emitting toggled, and the reload
    // waits in a nested loop, during which the window may be destroyed. toggled, not clicked,
    // so that every way of switching (keyboard, mouse, assistive tools) reloads.
    connect(
        archived, &QToolButton::toggled, this, [this](bool checked) { setShowArchived(checked); },
        Qt::QueuedConnection);
    bar->addWidget(archived);

    // The account the service names is sealed beside the cached notes.
    accountButton = ProfileMenu::makeButton(this, QStringLiteral("Notes"), QStringLiteral("notes"),
                                            QStringLiteral("0.1.0"), [this](const Account& account) {
                                                if (store)
                                                    store->setAccount(account);
                                            });
    bar->addWidget(accountButton);
}

void MainWindow::buildComposer(QVBoxLayout* column)
{
    composer = new QWidget;
    composer->setObjectName(QStringLiteral("composer"));
    composer->setStyleSheet(QStringLiteral("background:#FCFBF7;"));
    auto* strip = new QHBoxLayout(composer);
    strip->setContentsMargins(0, 12, 0, 12);

    composerFrame = new QFrame;
    composerFrame->setObjectName(QStringLiteral("composerFrame"));
    composerFrame->setStyleSheet(
        QStringLiteral("background:white;border:1px solid #E7E3D6;border-radius:10px;"));
    composerFrame->setFixedWidth(620);

    newTitle = new QLineEdit;
    newTitle->setObjectName(QStringLiteral("newTitleEdit"));
    newTitle->setPlaceholderText(QStringLiteral("Title"));
    newTitle->setAccessibleName(QStringLiteral("Title"));
    newTitle->setFrame(false);
    newTitle->setStyleSheet(QStringLiteral("font-weight:600;font-size:14px;"));

    newBody = new QPlainTextEdit;
    newBody->setObjectName(QStringLiteral("newBodyEdit"));
    newBody->setPlaceholderText(QStringLiteral("Take a note…"));
    newBody->setAccessibleName(QStringLiteral("Note text"));
    newBody->setFrameShape(QFrame::NoFrame);
    newBody->setFixedHeight(60);
    // Tab moves on, so the keyboard can leave the composer for the cards below.
    newBody->setTabChangesFocus(true);

    auto* addButton = new QPushButton(QStringLiteral("Add note"));
    addButton->setObjectName(QStringLiteral("addNoteButton"));
    addButton->setStyleSheet(primaryButtonStyle(accentColour()));
    connect(addButton, &QPushButton::clicked, this, [this] { addNote(); });
    // Ctrl+Return anywhere in the composer adds the note; a disabled composer takes no keys.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, composerFrame);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, addButton, &QPushButton::click);
    }

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(0);
    buttonRow->addWidget(addButton);

    auto* fields = new QVBoxLayout(composerFrame);
    fields->addWidget(newTitle);
    fields->addWidget(newBody);
    fields->addLayout(buttonRow);

    strip->addStretch(0);
    strip->addWidget(composerFrame);
    strip->addStretch(0);
    column->addWidget(composer, 0);
}

void MainWindow::buildBoard(QVBoxLayout* column)
{
    board = new Board([this](const QJsonObject& note) { return makeCard(note); },
                      [this](QWidget* card) { retireCard(card); });
    column->addWidget(board, 1);
}

void MainWindow::setShowArchived(bool archived)
{
    showArchived = archived;
    search->clear();
    refresh();
}

bool MainWindow::waitFor(const std::function<void()>& request)
{
    WaitScope wait(this);
    request();
    return wait.windowAlive();
}

void MainWindow::refresh()
{
    loadList(ApiClient::Renewal::Ask);
}

void MainWindow::loadList(ApiClient::Renewal renewal)
{
    composer->setVisible(!showArchived);
    store->load(
        showArchived, [this](const auto& request) { return waitFor(request); }, renewal);
}

void MainWindow::reloadInBackground()
{
    // Changes made elsewhere arrive by the feed while it is followed.
    if (store->followsChanges())
        return;
    if (waits > 0 || signingOut() || QApplication::activeModalWidget() ||
        QApplication::activePopupWidget())
        return;
    store->lookForChanges(showArchived, [this](const auto& request) { return waitFor(request); });
}

void MainWindow::showList(NoteStore::Change why)
{
    // A list changed elsewhere keeps the search, the card at the top of the view and, for a
    // keyboard user tabbing through the cards, the card with the focus.
    const bool keepPlace = why == NoteStore::Change::ChangedElsewhere;
    const Board::ViewAnchor anchor = keepPlace ? board->viewAnchor() : Board::ViewAnchor();
    const QString focusedId = keepPlace ? focusedCardId() : QString();
    if (store->loadState() == NoteStore::LoadState::Offline)
        offlineBanner->showFor(store->cachedAt(), store->waitingCount());
    else if (why != NoteStore::Change::Cached)
        offlineBanner->hideAndStop();
    if (why == NoteStore::Change::Loaded)
        composer->setVisible(!showArchived);
    board->setNotes(store->notes());
    renderCards();
    // Once the board shows, what an earlier run left unsaved comes back.
    if (!draftsOffered && store->loadState() != NoteStore::LoadState::Failed &&
        store->loadState() != NoteStore::LoadState::Expired) {
        draftsOffered = true;
        QTimer::singleShot(0, this, [this] { bringBackDrafts(); });
    }
    if (!keepPlace)
        return;
    board->restoreView(anchor);
    if (!focusedId.isEmpty()) {
        for (QFrame* card : board->cards()) {
            if (card->property("noteId").toString() == focusedId) {
                card->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
}

void MainWindow::showChanges(const ListEdit& edit)
{
    const QString focusedId = focusedCardId();
    if (store->loadState() == NoteStore::LoadState::Offline)
        offlineBanner->showFor(store->cachedAt(), store->waitingCount());
    else
        offlineBanner->hideAndStop();
    board->changeNotes(store->notes(), edit);
    board->setMessage(board->shownCount() == 0 ? emptyMessage() : QString());
    // The card with the focus was made again: the focus goes to the new one.
    if (focusedId.isEmpty())
        return;
    const QList<QFrame*> cards = board->cards();
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (cards.contains(widget))
            return; // kept
    for (QFrame* card : cards) {
        if (card->property("noteId").toString() == focusedId) {
            card->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

QString MainWindow::focusedCardId() const
{
    for (QWidget* widget = QApplication::focusWidget(); widget && board->isAncestorOf(widget);
         widget = widget->parentWidget()) {
        const QVariant id = widget->property("noteId");
        if (id.isValid())
            return id.toString();
    }
    return {};
}

void MainWindow::renderCards()
{
    board->setFilter(search->text());
    board->setMessage(board->shownCount() == 0 ? emptyMessage() : QString());
}

void MainWindow::retireCard(QWidget* card)
{
    if (waits == 0) {
        card->deleteLater();
        return;
    }
    card->hide();
    retiredCards.append(card);
}

QString MainWindow::emptyMessage() const
{
    switch (store->loadState()) {
    case NoteStore::LoadState::Expired:
        return kSessionExpiredText;
    case NoteStore::LoadState::Failed:
        return QStringLiteral("Couldn't load your notes. Check your connection and try again.");
    case NoteStore::LoadState::Loaded:
    case NoteStore::LoadState::Offline:
        break;
    }
    if (showArchived)
        return QStringLiteral("No archived notes.");
    if (!search->text().trimmed().isEmpty())
        return QStringLiteral("No notes match your search.");
    return QStringLiteral("No notes yet — jot something above.");
}

QFrame* MainWindow::makeCard(const QJsonObject& note)
{
    const CardContent content = CardContent::of(note);

    auto* card = new NoteCardFrame;
    card->setObjectName(QStringLiteral("noteCard"));
    card->setAccessibleName(content.title.isEmpty() ? QStringLiteral("Note") : content.title);
    card->setProperty("noteId", content.id);
    card->setCursor(Qt::PointingHandCursor);
    card->setFixedWidth(300);
    card->setStyleSheet(
        QStringLiteral("QFrame{background:%1;border:1px solid #E8E6DE;border-radius:12px;}")
            .arg(content.colour));
    card->installEventFilter(this);

    auto* layout = new CardLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);

    if (!content.title.isEmpty())
        layout->addWidget(cardText(
            QStringLiteral("cardTitle"), content.title,
            QStringLiteral("font-weight:600;font-size:14px;background:transparent;border:none;")));
    for (const QString& line : content.checklistLines)
        layout->addWidget(
            cardText(QStringLiteral("cardChecklistItem"), line,
                     QStringLiteral("background:transparent;border:none;color:#3a3a3a;")));
    if (!content.preview.isEmpty())
        layout->addWidget(
            cardText(QStringLiteral("cardBody"), content.preview,
                     QStringLiteral("background:transparent;border:none;color:#333;")));
    if (!content.labelsLine.isEmpty())
        layout->addWidget(cardText(
            QStringLiteral("cardLabels"), content.labelsLine,
            QStringLiteral("background:transparent;border:none;color:#666;font-size:11px;")));

    auto* pin = new PinButton(content.pinned ? QStringLiteral("📌 Pinned") : QStringLiteral("Pin"));
    pin->setObjectName(QStringLiteral("pinButton"));
    pin->setAccessibleName(content.pinned ? QStringLiteral("Pinned") : QStringLiteral("Pin"));
    pin->setStyleSheet(QStringLiteral("background:rgba(0,0,0,16);color:#5a5a5a;border:none;"
                                      "padding:3px 9px;border-radius:5px;font-size:11px;"));
    connect(pin, &QPushButton::clicked, this, [this, note, pin] { togglePin(note, pin); });

    // A card as tall as its row keeps its texts at the top: the spare height goes here.
    layout->addStretch(1);
    auto* pinRow = new QHBoxLayout;
    pinRow->addWidget(pin);
    pinRow->addStretch(0);
    // A change the service has not confirmed yet is marked, for the eye and for a reader.
    if (store && store->isWaiting(content.id)) {
        auto* mark = cardText(QStringLiteral("notSentYetMark"), notSentYetText(),
                              QStringLiteral("background:transparent;border:none;color:#92400E;"
                                             "font-size:11px;font-style:italic;"));
        pinRow->addWidget(mark);
        card->setAccessibleDescription(notSentYetText());
    }
    layout->addLayout(pinRow);
    return card;
}

void MainWindow::togglePin(QJsonObject note, QPushButton* button)
{
    const QString id = note.value(QStringLiteral("id")).toString();
    if (pinsWaiting.contains(id))
        return;
    const QJsonObject change{
        {QStringLiteral("pinned"), !note.value(QStringLiteral("pinned")).toBool()}};
    ApiClient::Outcome outcome;
    {
        WaitScope wait(this);
        pinsWaiting.insert(id);
        // One request per click: a second click while this one waits finds the button off.
        const QPointer<QPushButton> pin(button);
        pin->setEnabled(false);
        store->updateNote(id, change, &outcome);
        if (!wait.windowAlive())
            return;
        pinsWaiting.remove(id);
        if (pin)
            pin->setEnabled(true);
    }
    // A failed pin leaves the card as it was, and says so.
    if (!outcome.ok()) {
        showWarning(this, QStringLiteral("Larkpad"),
                    outcome.unauthorized()
                        ? kNotSentText
                        : QStringLiteral("Couldn't pin the note. Check your connection and try "
                                         "again."));
        return;
    }
    refresh();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (!opensCard(event) || !watched->isWidgetType())
        return QMainWindow::eventFilter(watched, event);
    const QVariant cardId = watched->property("noteId");
    if (!cardId.isValid())
        return QMainWindow::eventFilter(watched, event);

    const QString id = cardId.toString();
    // The note as loaded is about to change: an editor opened on it now would undo the pin, or
    // take it for a change made elsewhere.
    if (pinsWaiting.contains(id))
        return true;
    const QJsonArray& notes = store->notes();
    const auto match = std::find_if(notes.cbegin(), notes.cend(), [&id](const QJsonValue& value) {
        return value.toObject().value(QStringLiteral("id")).toString() == id;
    });
    if (match == notes.cend())
        return QMainWindow::eventFilter(watched, event);

    const QJsonObject note = match->toObject();
    WaitScope wait(this);
    openEditor(note);
    return true;
}

void MainWindow::openEditor(QJsonObject note)
{
    QPointer<MainWindow> self(this);
    const bool accepted = runNoteEditor(this, *store, note);
    if (self && accepted)
        refresh();
}

void MainWindow::addNote()
{
    const QString title = newTitle->text().trimmed();
    const QString body = exactPlainText(newBody).trimmed();
    if (title.isEmpty() && body.isEmpty())
        return;

    const QJsonObject note{{QStringLiteral("title"), title}, {QStringLiteral("body"), body}};
    ApiClient::Outcome outcome;
    {
        WaitScope wait(this);
        const QPointer<QWidget> before = focusWidget();
        // Nothing in the composer changes while its note is on the way.
        composerFrame->setEnabled(false);
        const QPointer<QWidget> movedTo = focusWidget();
        store->createNote(note, &outcome);
        if (!wait.windowAlive())
            return;
        composerFrame->setEnabled(true);
        if (outcome.ok()) {
            newTitle->clear();
            newBody->clear();
            composerDraft->discard();
        }
        focusAfterAdding(outcome.ok(), before, movedTo);
    }

    QPointer<MainWindow> self(this);
    // Refused for want of a sign-in, a reload would only ask again.
    if (!outcome.unauthorized())
        refresh();
    if (self && !outcome.ok())
        showWarning(this, QStringLiteral("Larkpad"),
                    outcome.unauthorized()
                        ? kNotSentText
                        : QStringLiteral("Couldn't add the note. Check your connection and try "
                                         "again."));
}

void MainWindow::focusAfterAdding(bool added, QWidget* before, QWidget* movedTo)
{
    QWidget* now = focusWidget();
    if (now && now != movedTo)
        return;
    QWidget* target = added ? newTitle : before;
    if (target && isAncestorOf(target) && target->isEnabled() && target->isVisibleTo(this))
        target->setFocus(Qt::OtherFocusReason);
}

void MainWindow::retryOffline()
{
    // Never under a call or an editor that waits: the board would be reloaded beneath it. The
    // next turn of the timer, or the window's next activation, tries again.
    if (store->loadState() != NoteStore::LoadState::Offline || store->needsSignIn() ||
        waits > 0 || signingOut())
        return;
    // Nobody asked for it: an expired session is said on the board, never asked for.
    loadList(ApiClient::Renewal::Never);
}

void MainWindow::serviceAnswered()
{
    sessionBanner->hide();
    askAccountAgain(accountButton, [this] { showSessionExpired(); });
}

void MainWindow::showSessionExpired()
{
    // The service answers: it is not away, but nothing new comes until the user signs in.
    offlineBanner->hideAndStop();
    sessionBanner->setWaiting(store->waitingCount());
    sessionBanner->show();
}

void MainWindow::bringBackDrafts()
{
    // Never under a call or an editor that waits; the next list shown tries again.
    if (waits > 0 || QApplication::activeModalWidget()) {
        draftsOffered = false;
        return;
    }
    composerDraft->bringBack();
    bool accepted = false;
    {
        WaitScope wait(this);
        accepted = offerEditorDraft(this, *store);
        if (!wait.windowAlive())
            return;
    }
    if (accepted)
        refresh();
}

void MainWindow::showWaiting()
{
    if (offlineBanner->isVisibleTo(this))
        offlineBanner->showFor(store->cachedAt(), store->waitingCount());
    sessionBanner->setWaiting(store->waitingCount());
}

void MainWindow::signInFromBanner()
{
    bool renewed = false;
    {
        WaitScope wait(this);
        // A copy: the sign-in replaces the token it is compared with.
        const QString expired = Session::token;
        renewed = ApiClient::renewSession(expired);
        if (!wait.windowAlive())
            return;
    }
    if (!renewed)
        return;
    sessionBanner->hide();
    refresh();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Queued: the activation completes before the reload waits for the service.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() &&
        store->loadState() == NoteStore::LoadState::Offline)
        QTimer::singleShot(0, this, [this] { retryOffline(); });
}

void MainWindow::paintEvent(QPaintEvent* event)
{
    QMainWindow::paintEvent(event);
    store->firstFramePainted();
}
