// The note list as the board reads it: the bytes are the body of the list reply, which the
// main window loads, turns into cards' contents and heights, searches and lays out.
#include "board.h"
#include "fuzzclient.h"
#include "mainwindow.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    static MainWindow* window = [] {
        client.server.answerAside("/api/me");
        auto* made = new MainWindow;
        made->show();
        return made;
    }();
    static Board* board = window->findChild<Board*>();

    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    client.answer(reply);
    window->refresh();
    board->measureAll();
    // Search through the loaded notes, then show them all again: every note of a readable
    // list has its card, and an unreadable list shows none.
    board->setFilter(QStringLiteral("a"));
    board->setFilter(QString());
    const QJsonValue notes = QJsonDocument::fromJson(reply).object().value(QStringLiteral("notes"));
    require(board->shownCount() == (notes.isArray() ? notes.toArray().size() : 0),
            "one card per note of the list");
    // Cards scrolled out of view and replaced are deleted later; nothing may pile up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
