#pragma once

#include "notes/notestore.h"

#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>

#include <functional>

class Board;
class ComposerDraft;
class OfflineBanner;
class ReloadSchedule;
class SessionBanner;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

// The notes board: a toolbar with search and the Archived switch, the quick-add composer and
// a grid of note cards, three to a row. It shows the lists of its note store, asks it to load,
// and hands it the composer's and the pins' changes.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Reloads the notes of the current view; the board is redrawn when the list comes.
    void refresh();
    // Redraws the cards from the loaded notes and the search text; never asks the service.
    void renderCards();
    // A new card for note, not yet parented.
    QFrame* makeCard(const QJsonObject& note);
    // Sends what the composer holds as a new note.
    void addNote();
    // Edits note modally; refreshes the board when the editor ends accepted.
    virtual void openEditor(QJsonObject note);
    // Looks for changes made elsewhere, unless the user is busy with the editor, a message or
    // a request: an unchanged list (304) leaves the board alone, a changed one is drawn with
    // the search and the card at the top of the view kept, and a failure says nothing.
    void reloadInBackground();
    // The notes the board shows, and where its changes go.
    NoteStore& noteStore() { return *store; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class WaitScope;

    void buildToolBar();
    void buildComposer(QVBoxLayout* column);
    void buildBoard(QVBoxLayout* column);
    void setShowArchived(bool archived);
    void togglePin(QJsonObject note, QPushButton* button);
    // Runs one request of the store as a wait of this window; false when the window is gone.
    bool waitFor(const std::function<void()>& request);
    // Draws the store's list: at once, or keeping the user's place for a list changed elsewhere.
    void showList(NoteStore::Change why);
    // A few notes changed elsewhere: only their cards change.
    void showChanges(const ListEdit& edit);
    // The note whose card (or a widget on it) has the keyboard focus, or empty.
    QString focusedCardId() const;
    void retireCard(QWidget* card);
    QString emptyMessage() const;

    // Loads the list of the view; with Renewal::Never for a load the user did not start.
    void loadList(ApiClient::Renewal renewal);
    // Loads again while the board shows the cached notes because the service was away.
    void retryOffline();
    // A list came from the service: the account is asked for if the service has not named it.
    void serviceAnswered();
    // A request the user did not start met an expired session: said on the board, not asked.
    void showSessionExpired();
    // The count of changes waiting changed: the banners say it.
    void showWaiting();
    // The composer's text and the editor's edits an earlier run left, back.
    void bringBackDrafts();
    // The banner's "Sign in": the sign-in asked for in place, then the board loaded again.
    void signInFromBanner();
    // Gives the composer's keyboard focus back after a note was sent: to its title after a
    // success, to where it was (before) after a failure; unless the user put it elsewhere
    // meanwhile (anywhere but movedTo, where disabling the composer left it).
    void focusAfterAdding(bool added, QWidget* before, QWidget* movedTo);

    NoteStore* store = nullptr;
    bool showArchived = false;
    Board* board = nullptr;
    QLineEdit* search = nullptr;
    QLineEdit* newTitle = nullptr;
    QPlainTextEdit* newBody = nullptr;
    QWidget* composer = nullptr;
    QFrame* composerFrame = nullptr;

    ReloadSchedule* reloads = nullptr;
    // Service calls (and editors) in progress; a card replaced meanwhile may still be running
    // a handler further down the stack, so it is deleted only once the outermost one is done.
    int waits = 0;
    ComposerDraft* composerDraft = nullptr;
    bool draftsOffered = false;
    QList<QPointer<QWidget>> retiredCards;
    // Notes whose pin is on the way: their cards neither open nor pin again until it is done.
    QSet<QString> pinsWaiting;
    OfflineBanner* offlineBanner = nullptr;
    SessionBanner* sessionBanner = nullptr;
    QWidget* accountButton = nullptr;
};
