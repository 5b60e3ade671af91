#pragma once

#include "net/apiclient.h"
#include "notes/notecache.h"
#include "board/notecard.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <optional>

class Board;
class ReloadSchedule;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

// The notes board: a toolbar with search and the Archived switch, the quick-add composer and
// a grid of note cards, three to a row.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Reloads the notes of the current view and redraws the board.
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // How the last list request went; a failure is told apart from an empty board. Offline:
    // the service could not be reached and the board shows the cached notes.
    enum class LoadState { Loaded, Failed, Expired, Offline };
    class WaitScope;

    void buildToolBar();
    void buildComposer(QVBoxLayout* column);
    void buildBoard(QVBoxLayout* column);
    void setShowArchived(bool archived);
    void togglePin(QJsonObject note, QPushButton* button);
    // Keeps the tag of a list just loaded, for the next background reload of that view.
    void rememberListTag(const ApiClient::Outcome& outcome, bool archived);
    // The note whose card (or a widget on it) has the keyboard focus, or empty.
    QString focusedCardId() const;
    void retireCard(QWidget* card);
    QString emptyMessage() const;

    // Reading from the note cache: the cached board painted at start, the known lists kept
    // after each load, and the cached list shown while the service cannot be reached.
    void buildOfflineBanner(QVBoxLayout* column);
    bool paintCachedBoard();
    void keepLoadedList(const QJsonArray& loaded);
    // Fetches the other view's list aside and writes the cache of the last load once it is in.
    void writeCacheAside();
    // The cache write that waited for the first frame, if one waits.
    void writeWaitingCache();
    bool showCachedList(const ApiClient::Outcome& outcome);
    void showOfflineBanner(bool shown);
    void retryOffline();

    ApiClient api;
    bool showArchived = false;
    QJsonArray notes;
    Board* board = nullptr;
    QLineEdit* search = nullptr;
    QLineEdit* newTitle = nullptr;
    QPlainTextEdit* newBody = nullptr;
    QWidget* composer = nullptr;
    QFrame* composerFrame = nullptr;

    LoadState loadState = LoadState::Loaded;
    ReloadSchedule* reloads = nullptr;
    // The service's tag of the list shown, and of which view; empty when it gave none.
    QByteArray listTag;
    bool listTagArchived = false;
    // Bumped by every refresh, so that a reload overtaken by a newer one drops its result.
    int refreshGeneration = 0;
    // Service calls (and editors) in progress; a card replaced meanwhile may still be running
    // a handler further down the stack, so it is deleted only once the outermost one is done.
    int waits = 0;
    QList<QPointer<QWidget>> retiredCards;
    // Notes whose pin is on the way: their cards neither open nor pin again until it is done.
    QSet<QString> pinsWaiting;

    // The lists as the cache has them, newest load first; empty without a cache.
    std::optional<CachedNotes> known;
    QString knownFor; // the session token the known lists were loaded with
    // Bumped by every load kept, so that a fetch of the other view's list overtaken by a
    // newer load does not write an older board.
    int cacheGeneration = 0;
    // Until the window's first frame is painted, the cache waits: its fetch and write would
    // take the processors that frame needs.
    bool framePainted = false;
    bool cacheWaitsForFrame = false;
    bool cacheOtherArchived = true; // the view the cache fetches aside for the last load kept
    QLabel* offlineBanner = nullptr;
    QTimer* offlineRetry = nullptr;
};
