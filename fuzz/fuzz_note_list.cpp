// The note list as the board reads it: the bytes are the body of the list reply, which the
// board loads, turns into cards' contents and heights, searches and lays out, without a round
// trip to the service.
#include "board/board.h"
#include "fuzzclient.h"
#include "board/mainwindow.h"
#include "board/notecard.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    // The window makes the cards; its own board loads once, at start, through the service.
    static MainWindow* window = [] {
        client.server.answerAside("/api/me");
        client.answer(R"({"notes": []})");
        auto* made = new MainWindow;
        made->show();
        return made;
    }();
    // Cards are read from their notes as the window reads them; the window's own card widgets
    // (style sheets parsed per card) are built for one input in 32, so that the list itself
    // runs at well over a thousand inputs a second.
    static bool realCards = false;
    static Board* board = [] {
        auto* made = new Board(
            [](const QJsonObject& note) -> QFrame* {
                if (realCards)
                    return window->makeCard(note);
                const CardContent content = CardContent::of(note);
                auto* card = new QFrame;
                card->setProperty("noteId", content.id);
                card->setFixedWidth(Board::kCardWidth);
                return card;
            },
            [](QWidget* card) { card->deleteLater(); });
        made->resize(1000, 700);
        made->show();
        // The board learns its fonts and spacing from real cards, once.
        realCards = true;
        made->setNotes(QJsonArray{QJsonObject{{QStringLiteral("title"), QStringLiteral("x")}}});
        made->measureAll();
        return made;
    }();

    // Read as the request runner reads the reply: the "notes" array of the top-level object.
    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    realCards = size % 32 == 0;
    const QJsonValue notes = QJsonDocument::fromJson(reply).object().value(QStringLiteral("notes"));
    board->setNotes(notes.toArray());
    board->measureAll();
    // Search through the loaded notes, then show them all again: every note of a readable
    // list has its card, and an unreadable list shows none.
    board->setFilter(QStringLiteral("a"));
    board->setFilter(QString());
    require(board->shownCount() == (notes.isArray() ? notes.toArray().size() : 0),
            "one card per note of the list");
    // Cards scrolled out of view and replaced are deleted later; nothing may pile up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
