#pragma once

// What the board tests share: a board against a recording server, and ways to look at it.
#include "board/board.h"
#include "board/boardreload.h"
#include "board/mainwindow.h"
#include "ui/messages.h"
#include "editor/noteconflict.h"
#include "support/recordingserver.h"
#include "session/session.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QFrame>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

// A board whose editor records the notes it is asked to open. With acceptEditor set it ends
// like an accepted editor, with a reload; with realEditor set the real editor runs.
class RecordingBoard : public MainWindow {
public:
    using MainWindow::MainWindow;

    void openEditor(QJsonObject note) override
    {
        opened.append(note);
        if (realEditor)
            MainWindow::openEditor(note);
        else if (acceptEditor)
            refresh();
    }

    QList<QJsonObject> opened;
    bool acceptEditor = false;
    bool realEditor = false; // run the real editor instead
};

inline QJsonArray jsonArray(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

inline QJsonObject jsonObject(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

inline ScriptedReply listReply(const QJsonArray& notes)
{
    return ScriptedReply::json(200, QJsonObject{{QStringLiteral("notes"), notes}});
}

inline QString listenedOrigin(RecordingServer& server)
{
    server.listen();
    return server.origin();
}

// A recording server, clean client state with a token, captured warnings, and the board.
class BoardHarness {
public:
    BoardHarness() : state(listenedOrigin(server))
    {
        Session::token = QStringLiteral("tok-1");
        // No background reload unless a test asks for one: the requests stay the test's own.
        ReloadSchedule::setTimings(kNoReloadMs, kNoReloadMs, kNoReloadMs);
        server.setDefaultReply(listReply({}));
        server.answerAside("/api/me"); // the account button's own request
        setMessageHandler(
            [this](QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
                if (kind == MessageKind::Warning) {
                    warnings.append(title + QLatin1Char('|') + text);
                    warningParents.append(parent);
                } else if (kind == MessageKind::Question) {
                    questions.append(title + QLatin1Char('|') + text);
                    questionParents.append(parent);
                }
                return answerYes;
            });
    }
    ~BoardHarness()
    {
        setMessageHandler({});
        setConflictAsker({});
        ReloadSchedule::setTimings(ReloadSchedule::kDefaultPeriodMs,
                                   ReloadSchedule::kDefaultMinGapMs,
                                   ReloadSchedule::kDefaultMinAwayMs);
        delete board.data();
    }

    // Builds the board; its first list request is answered with first.
    RecordingBoard* open(const ScriptedReply& first)
    {
        server.enqueue(first);
        board = new RecordingBoard(nullptr);
        return board;
    }
    RecordingBoard* open(const QJsonArray& notes) { return open(listReply(notes)); }

    // The same board shown, for clicks and paint.
    RecordingBoard* openShown(const QJsonArray& notes)
    {
        open(notes);
        board->show();
        if (!QTest::qWaitForWindowExposed(board))
            return nullptr;
        return board;
    }

    template <typename T> T* find(const char* name) const
    {
        return board->findChild<T*>(QString::fromLatin1(name));
    }
    Board* boardArea() const { return find<Board>("boardScroll"); }
    QLineEdit* search() const { return find<QLineEdit>("searchEdit"); }
    QToolButton* archivedButton() const { return find<QToolButton>("archivedButton"); }
    // Clicks Archived and runs the view switch, which the board queues behind the click.
    void clickArchived() const
    {
        archivedButton()->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    QLabel* emptyLabel() const { return find<QLabel>("emptyLabel"); }

    // The cards that exist, in board order.
    QList<QFrame*> cards() const { return boardArea()->cards(); }
    QStringList shownIds() const
    {
        QStringList ids;
        for (QFrame* card : cards())
            ids.append(card->property("noteId").toString());
        return ids;
    }

    // The board's message as the user sees it, or empty text when none is shown.
    QString message() const
    {
        QLabel* label = emptyLabel();
        return label->isVisibleTo(board) ? label->text() : QString();
    }

    static constexpr int kNoReloadMs = 24 * 60 * 60 * 1000;

    RecordingServer server;
    ClientTestState state;
    QPointer<RecordingBoard> board;
    QStringList warnings;
    QList<QWidget*> warningParents;
    // Questions asked, and the answer each one gets.
    QStringList questions;
    QList<QWidget*> questionParents;
    bool answerYes = false;
};

// The text a label shows: rich text is read through a text document, as the label would.
inline QString shownText(const QLabel* label)
{
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Once server holds a request back: runs meanwhile (inside the wait of whatever sent that
// request), lets the waiting loop turn so deferred deletions run, runs afterTurn, then
// answers the held request with reply.
inline void whileHeld(RecordingServer& server, std::function<void()> meanwhile,
                      std::function<void()> afterTurn, const ScriptedReply& reply)
{
    auto* poll = new QTimer(&server);
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, &server,
                     [&server, poll, deadline, meanwhile, afterTurn, reply] {
                         if (server.heldCount() == 0 && !deadline->hasExpired())
                             return;
                         poll->stop();
                         poll->deleteLater();
                         if (server.heldCount() == 0)
                             return;
                         if (meanwhile)
                             meanwhile();
                         QTimer::singleShot(20, &server, [&server, afterTurn, reply] {
                             if (afterTurn)
                                 afterTurn();
                             server.releaseHeld(reply);
                         });
                     });
    poll->start(5);
}
