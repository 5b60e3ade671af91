// How the board draws what it loaded: card positions, messages, search and card content.
#include "support/boardharness.h"

#include <QHBoxLayout>
#include <QToolBar>
#include <QVBoxLayout>

// Qt Test runs each private slot as a test case. A slot named X_data supplies the rows that QFETCH
// reads in slot X, which then runs once per row with a fresh BoardHarness.
class BoardRender : public QObject {
    Q_OBJECT

private slots:
    void construction();
    void positions_data();
    void positions();
    void messages_data();
    void messages();
    void messageLabelSurvivesRenderings();
    void search_data();
    void search();
    void cardContent_data();
    void cardContent();
    void coloursPaintWhatTheyMean();
    void textsFitTheirCards();
};

namespace {

// Builds count notes with ids n1 to nN, each with a numbered title. The body alternates: odd i
// gets "odd" and even i gets "even", so searching "even" among seven notes leaves n2, n4 and n6.
QJsonArray numberedNotes(int count)
{
    QJsonArray notes;
    for (int i = 1; i <= count; ++i)
        notes.append(QJsonObject{
            {QStringLiteral("id"), QStringLiteral("n%1").arg(i)},
            {QStringLiteral("title"), QStringLiteral("Note %1").arg(i)},
            {QStringLiteral("body"), i % 2 ? QStringLiteral("odd") : QStringLiteral("even")}});
    return notes;
}

// "row,column" of each card in board order, read from where the card stands: three columns
// of 300 px, 12 px apart, 14 px from the edge; a row as tall as its tallest card.
QStringList cardPositions(const QList<QFrame*>& cards)
{
    // The row index is the order in which each distinct y value first appears, so this relies on
    // cards arriving in board order, top row first. The column is the offset from the 14 px margin
    // divided by the 312 px pitch (a 300 px card plus a 12 px gap): x = 638 gives (638 - 14) / 312
    // = 2. A card off the grid or not 300 px wide gets "!" appended. For example, x = 330 leaves
    // remainder 4 and yields "0,1!", so the comparison fails rather than rounding the card into
    // place.
    QStringList positions;
    QList<int> rowTops;
    for (QFrame* card : cards) {
        if (!rowTops.contains(card->y()))
            rowTops.append(card->y());
        const int column = (card->x() - 14) / 312;
        const QString odd =
            (card->x() - 14) % 312 == 0 && card->width() == 300 ? QString() : QStringLiteral("!");
        positions.append(
            QStringLiteral("%1,%2%3").arg(rowTops.indexOf(card->y())).arg(column).arg(odd));
    }
    return positions;
}

// Each widget of the card, in layout order, as "objectName=what it shows".
void collectTexts(QLayout* layout, QStringList& texts)
{
    // Walks nested layouts depth first, so texts come out in layout order. Items that are neither
    // a layout, a label nor a push button are skipped, and labels are read through shownText
    // rather than text().
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout()) {
            collectTexts(item->layout(), texts);
        } else if (auto* label = qobject_cast<QLabel*>(item->widget())) {
            texts.append(label->objectName() + QLatin1Char('=') + shownText(label));
        } else if (auto* button = qobject_cast<QPushButton*>(item->widget())) {
            texts.append(button->objectName() + QLatin1Char('=') + button->text());
        }
    }
}

// The five texts the board may show instead of cards. Tests compare them verbatim, so any change
// to a wording on the board must be mirrored here.
const QString kNoNotes = QStringLiteral("No notes yet — jot something above.");
const QString kNoMatch = QStringLiteral("No notes match your search.");
const QString kNoArchived = QStringLiteral("No archived notes.");
const QString kLoadFailed =
    QStringLiteral("Couldn't load your notes. Check your connection and try again.");
const QString kExpired = QStringLiteral("Your session has expired. Sign out and sign in again.");

} // namespace

void BoardRender::construction()
{
    BoardHarness h;
    // Opens with an empty list, so only the fixed parts of the window are checked.
    RecordingBoard* board = h.open(QJsonArray());
    QCOMPARE(board->windowTitle(), QStringLiteral("Larkpad"));
    QCOMPARE(board->size(), QSize(1080, 720));

    auto* bar = h.find<QToolBar>("topToolBar");
    QVERIFY(!bar->isMovable());
    // No context menu that could hide the toolbar for good.
    QCOMPARE(bar->contextMenuPolicy(), Qt::PreventContextMenu);
    // Every toolbar action must carry a widget here, because widgetForAction's result is
    // dereferenced to read its object name.
    QStringList order;
    for (QAction* action : bar->actions())
        order.append(bar->widgetForAction(action)->objectName());
    QCOMPARE(order, (QStringList{"appTitle", "toolBarSpacer", "searchEdit", "archivedButton",
                                 "accountButton"}));
    QCOMPARE(h.search()->width(), 220);
    QCOMPARE(h.search()->placeholderText(), QStringLiteral("Search notes"));
    // The archived toggle starts unchecked, so the board opens on the current notes.
    QVERIFY(h.archivedButton()->isCheckable());
    QVERIFY(!h.archivedButton()->isChecked());

    QCOMPARE(h.find<QWidget>("composerFrame")->width(), 620);
    QCOMPARE(h.find<QLineEdit>("newTitleEdit")->placeholderText(), QStringLiteral("Title"));
    QCOMPARE(h.find<QPlainTextEdit>("newBodyEdit")->placeholderText(),
             QStringLiteral("Take a note…"));
    QCOMPARE(h.find<QPlainTextEdit>("newBodyEdit")->height(), 60);
    QCOMPARE(h.find<QPushButton>("addNoteButton")->text(), QStringLiteral("Add note"));

    // Every control can be found by name by a screen reader.
    for (QWidget* control : board->findChildren<QWidget*>())
        if (control->focusPolicy() != Qt::NoFocus && control->isVisibleTo(board))
            QVERIFY2(!control->accessibleName().isEmpty() ||
                         !control->property("text").toString().isEmpty(),
                     qPrintable(control->objectName()));
}

void BoardRender::positions_data()
{
    // Each row gives a note count, a search text and the "row,column" list that cardPositions must
    // produce.
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("searchText");
    QTest::addColumn<QStringList>("expected");

    // Cards fill three columns left to right before starting a new row, so n cards take the first
    // n entries: 4 cards end at "1,0".
    const QStringList all{"0,0", "0,1", "0,2", "1,0", "1,1", "1,2", "2,0"};
    for (int n = 1; n <= 7; ++n)
        QTest::addRow("%d cards", n) << n << QString() << all.mid(0, n);
    // Of seven notes only the three even ones match. They must close up into the first three slots
    // instead of keeping the places n2, n4 and n6 would hold unfiltered.
    QTest::newRow("filtered: no gaps") << 7 << QStringLiteral("even") << all.mid(0, 3);
}

void BoardRender::positions()
{
    QFETCH(int, count);
    QFETCH(QString, searchText);
    QFETCH(QStringList, expected);

    BoardHarness h;
    h.open(numberedNotes(count));
    // The comparisons follow setText directly, so filtering must take effect without further
    // events; an empty search leaves every card shown.
    h.search()->setText(searchText);

    const QList<QFrame*> cards = h.cards();
    QCOMPARE(cardPositions(cards), expected);
    // An empty message means cards, not the message label, are on show.
    QCOMPARE(h.message(), QString());
    // The first row starts 14 px down; the next 12 px below the row's tallest card, and every
    // card of a row is as tall as the row.
    QCOMPARE(cards.at(0)->y(), 14);
    for (int i = 0; i < cards.size(); ++i) {
        // rowStart is the first index of the card's row: i = 4 gives 4 - 1 = 3. The inner loop
        // then covers cards 3 to 5, clipped to the last card when the final row is short.
        const int rowStart = i - i % 3;
        int tallest = 0;
        // A card's natural height is heightForWidth(300) when that is positive, otherwise its size
        // hint. Every card in the row must be as tall as the largest of these.
        for (int k = rowStart; k < std::min<int>(rowStart + 3, cards.size()); ++k)
            tallest = std::max(tallest, cards.at(k)->heightForWidth(300) > 0
                                            ? cards.at(k)->heightForWidth(300)
                                            : cards.at(k)->sizeHint().height());
        QCOMPARE(cards.at(i)->height(), tallest);
        // From the second row on, each card sits 12 px below the card directly above it. This
        // checks both the gap and that rows stack by their tallest card.
        if (i >= 3)
            QCOMPARE(cards.at(i)->y(), cards.at(i - 3)->y() + cards.at(i - 3)->height() + 12);
    }
}

void BoardRender::messages_data()
{
    // archivedView false loads the list while opening. True opens on a current note first and then
    // switches to the archived list, which is the load this row scripts.
    QTest::addColumn<bool>("archivedView");
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::addColumn<QByteArray>("listBody");
    QTest::addColumn<QString>("searchText");
    QTest::addColumn<QString>("expected"); // empty: cards, no message

    // Two well-formed bodies: an empty list, and one note "a" titled "Alpha" that the matching
    // rows expect to see.
    const QByteArray none = R"({"notes": []})";
    const QByteArray some = R"({"notes": [{"id": "a", "title": "Alpha"}]})";

    QTest::newRow("current, no notes") << false << 200 << none << QString() << kNoNotes;
    QTest::newRow("current, no notes, search")
        << false << 200 << none << QStringLiteral("x") << kNoMatch;
    QTest::newRow("current, no match") << false << 200 << some << QStringLiteral("zz") << kNoMatch;
    // The search trims and ignores case, so " ALP " matches "Alpha", and a search of only spaces
    // filters nothing.
    QTest::newRow("current, match") << false << 200 << some << QStringLiteral(" ALP ") << QString();
    QTest::newRow("current, white space search")
        << false << 200 << some << QStringLiteral("   ") << QString();
    // In the archived view a search with no match still shows the archived-empty text. In the
    // current view, by contrast, a search switches to the no-match text.
    QTest::newRow("archived, no notes") << true << 200 << none << QString() << kNoArchived;
    QTest::newRow("archived, no match")
        << true << 200 << some << QStringLiteral("zz") << kNoArchived;
    QTest::newRow("archived, match") << true << 200 << some << QStringLiteral("alpha") << QString();

    // An HTML body under a JSON content type, a notes value that is not an array, a missing notes
    // key, a top-level array and a dropped connection all end in the same load-failed text,
    // whatever the search.
    const QByteArray html = "<html>Internal error</html>";
    QTest::newRow("current, server error") << false << 500 << html << QString() << kLoadFailed;
    QTest::newRow("current, server error, search")
        << false << 500 << html << QStringLiteral("x") << kLoadFailed;
    QTest::newRow("archived, server error") << true << 503 << html << QString() << kLoadFailed;
    QTest::newRow("current, notes not an array")
        << false << 200 << QByteArray(R"({"notes": {}})") << QString() << kLoadFailed;
    QTest::newRow("current, no notes key")
        << false << 200 << QByteArray(R"({"detail": "?"})") << QString() << kLoadFailed;
    QTest::newRow("current, array body")
        << false << 200 << QByteArray(R"([{"id": "a"}])") << QString() << kLoadFailed;
    QTest::newRow("current, not JSON") << false << 200 << html << QString() << kLoadFailed;
    QTest::newRow("current, no connection")
        << false << 0 << QByteArray() << QString() << kLoadFailed;
    QTest::newRow("archived, no connection, search")
        << true << 0 << QByteArray() << QStringLiteral("x") << kLoadFailed;
    // A 401 shows the expired text even though the body holds a valid empty notes list, so the
    // status decides before the body is read.
    const QByteArray expired = R"({"detail": "Token expired", "notes": []})";
    QTest::newRow("current, expired") << false << 401 << expired << QString() << kExpired;
    QTest::newRow("current, expired, search")
        << false << 401 << expired << QStringLiteral("x") << kExpired;
    QTest::newRow("archived, expired, search")
        << true << 401 << expired << QStringLiteral("abc") << kExpired;
}

void BoardRender::messages()
{
    QFETCH(bool, archivedView);
    QFETCH(int, status);
    QFETCH(QByteArray, listBody);
    QFETCH(QString, searchText);
    QFETCH(QString, expected);

    BoardHarness h;
    // The reply is built for every row. With status 0 it is never enqueued; instead the board is
    // pointed at port 1 on localhost, where nothing listens, so the request fails.
    const ScriptedReply reply = ScriptedReply::raw(status, listBody, "application/json");
    if (archivedView) {
        // The first current load succeeds with a note "current", so the archived rows start from a
        // board that already has cards.
        h.open(jsonArray(R"([{"id": "current", "title": "Alpha"}])"));
        // The address is changed only after the first load has been answered, so the good current
        // list is in place before the archived request is tried.
        if (status == 0)
            qputenv("TESSELO_API", QByteArrayLiteral("http://127.0.0.1:1"));
        else
            h.server.enqueue(reply);
        h.clickArchived();
    } else {
        // Here the address is changed before opening, so the very first load fails.
        if (status == 0)
            qputenv("TESSELO_API", QByteArrayLiteral("http://127.0.0.1:1"));
        h.open(reply);
    }
    h.search()->setText(searchText);

    QCOMPARE(h.message(), expected);
    // When no message is expected, note "a" must be the only card shown.
    if (expected.isEmpty()) {
        QCOMPARE(h.shownIds(), QStringList{QStringLiteral("a")});
        return;
    }
    QVERIFY(h.cards().isEmpty());
    // The message stands alone at the top, centred across the board.
    QLabel* label = h.emptyLabel();
    const QWidget* host = h.find<QWidget>("gridHost");
    // The label's top matches the 14 px margin that cards use. Its centre must lie within 1 px of
    // the host's centre, which allows for halving odd widths: x = 200 and width 301 give 350,
    // matching a host 701 wide.
    QCOMPARE(label->y(), 14);
    QVERIFY(qAbs(label->x() + label->width() / 2 - host->width() / 2) <= 1);
    // The label must be at least as wide as its size hint, so its text is not cut.
    QVERIFY(label->width() >= label->sizeHint().width());
}

void BoardRender::messageLabelSurvivesRenderings()
{
    BoardHarness h;
    h.open(QJsonArray());
    // Kept so later checks can prove that re-renderings reuse this one label rather than replace
    // it.
    QLabel* label = h.emptyLabel();
    QCOMPARE(h.message(), kNoNotes);

    for (int round = 0; round < 3; ++round) {
        h.search()->setText(QStringLiteral("any"));
        QCOMPARE(h.message(), kNoMatch);
        h.search()->clear();
        QCOMPARE(h.message(), kNoNotes);
        // Flushes pending deleteLater calls so that a label scheduled for deletion would actually
        // go before the identity check. Three rounds repeat the switch between messages to catch
        // such a swap.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(h.emptyLabel(), label);
    }

    // A failure and a recovery: the failure message goes once notes arrive.
    h.server.enqueue(ScriptedReply::raw(500, "", "text/plain"));
    // refresh reloads the list from the server queue, and the empty 500 reply turns the board to
    // the load-failed message.
    h.board->refresh();
    QCOMPARE(h.message(), kLoadFailed);
    h.server.enqueue(listReply(jsonArray(R"([{"id": "a"}, {"id": "b"}])")));
    h.board->refresh();
    QCOMPARE(h.shownIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Deferred deletes are flushed again before the scan, so only live widgets are inspected.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // No message is left visible anywhere on the board, and the label is still the one.
    const QStringList messages{kNoNotes, kNoMatch, kNoArchived, kLoadFailed, kExpired};
    // Hidden labels may still hold an old message text; only a visible one counts as left over.
    for (QLabel* any : h.board->findChildren<QLabel*>())
        QVERIFY2(!any->isVisibleTo(h.board) || !messages.contains(any->text()),
                 qPrintable(any->text()));
    QCOMPARE(h.emptyLabel(), label);
    // Exactly one emptyLabel exists, so no second label was created beside the kept one.
    QCOMPARE(h.board->findChildren<QLabel*>(QStringLiteral("emptyLabel")).size(), 1);

    // A failed reload after a good one draws no stale cards.
    h.server.enqueue(ScriptedReply::json(401, jsonObject(R"({"detail": "expired"})")));
    h.board->refresh();
    QVERIFY(h.cards().isEmpty());
    QCOMPARE(h.message(), kExpired);
}

void BoardRender::search_data()
{
    // Each row gives a search and the ids expected, in loaded order, among the six notes that
    // search() opens.
    QTest::addColumn<QString>("searchText");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("title") << QStringLiteral("shop") << QStringList{"shop"};
    QTest::newRow("capitals and padding") << QStringLiteral("  SHOPPING ") << QStringList{"shop"};
    // A query running from the title into the body still matches, so the searched text spans title
    // and body: "Shopping" then "list".
    QTest::newRow("title into body") << QStringLiteral("shopping list") << QStringList{"shop"};
    QTest::newRow("body") << QStringLiteral("ferry") << QStringList{"trip"};
    QTest::newRow("label") << QStringLiteral("summer") << QStringList{"trip"};
    // Likewise for labels: "travel summer" spans two labels of the trip note.
    QTest::newRow("across labels") << QStringLiteral("travel summer") << QStringList{"trip"};
    // The chores body is searched even though its card shows the checklist in place of the body.
    QTest::newRow("body behind a checklist") << QStringLiteral("weekly") << QStringList{"chores"};
    QTest::newRow("checklist text") << QStringLiteral("vacuum") << QStringList{"chores"};
    QTest::newRow("item of a list without body")
        << QStringLiteral("oat milk") << QStringList{"groceries"};
    QTest::newRow("item, capitals") << QStringLiteral("COFFEE BEANS") << QStringList{"groceries"};
    // There is no fuzzy matching: one extra letter gives no result.
    QTest::newRow("item misspelt") << QStringLiteral("oat milks") << QStringList();
    // The colour is not part of the searched text, even in the lower-case form of the note's
    // "#FDE7E9".
    QTest::newRow("colour") << QStringLiteral("#fde7e9") << QStringList();
    // Markup is matched as literal characters, so "<b>" finds the ideas body.
    QTest::newRow("markup as text") << QStringLiteral("<b>") << QStringList{"ideas"};
    // Accents and case are both folded, so "CAFÉ" and "cafe" each reach "Café" in ideas and
    // booking.
    QTest::newRow("accented capitals") << QStringLiteral("CAFÉ") << QStringList{"ideas", "booking"};
    QTest::newRow("accent left out") << QStringLiteral("cafe") << QStringList{"ideas", "booking"};
    QTest::newRow("umlaut left out, capitals")
        << QStringLiteral("MULLER") << QStringList{"booking"};
    QTest::newRow("umlaut typed") << QStringLiteral("müller") << QStringList{"booking"};
    QTest::newRow("umlaut typed decomposed")
        << QStringLiteral("mu\u0308ller") << QStringList{"booking"};
    // "ß" in a label matches "SS", and accents in the query are dropped as well, so "shöp" finds
    // "Shopping". "ue" is not treated as "ü", though.
    QTest::newRow("sharp s in a label") << QStringLiteral("STRASSE") << QStringList{"booking"};
    QTest::newRow("accent where none is") << QStringLiteral("shöp") << QStringList{"shop"};
    QTest::newRow("other letter") << QStringLiteral("mueller") << QStringList();
    // "i" occurs in five notes; chores holds none in its title, body, checklist or colour.
    QTest::newRow("several notes")
        << QStringLiteral("i") << QStringList{"shop", "trip", "ideas", "booking", "groceries"};
    // A query of only white space shows all six notes.
    QTest::newRow("white space") << QStringLiteral(" \t ")
                                 << QStringList{"shop",  "trip",    "chores",
                                                "ideas", "booking", "groceries"};
}

void BoardRender::search()
{
    QFETCH(QString, searchText);
    QFETCH(QStringList, expected);

    BoardHarness h;
    h.open(jsonArray(R"([
        {"id": "shop", "title": "Shopping", "body": "list"},
        {"id": "trip", "title": "Trip", "body": "ferry at 9", "labels": ["travel", "Summer"]},
        {"id": "chores", "title": "Chores", "body": "weekly", "color": "#FDE7E9",
         "checklist": [{"text": "vacuum", "done": false}]},
        {"id": "ideas", "title": "Ideas", "body": "Café <b>menu</b> & more"},
        {"id": "booking", "title": "Café Müller booking", "labels": ["Straße"]},
        {"id": "groceries", "title": "Groceries", "body": "",
         "checklist": [{"text": "oat milk", "done": false}, {"text": "Coffee beans", "done": true}]}
    ])"));
    // setText alone applies the filter; no key press or button is involved.
    h.search()->setText(searchText);
    QCOMPARE(h.shownIds(), expected);
}

void BoardRender::cardContent_data()
{
    // Each row gives one note as JSON, the background its card style sheet must carry, and the
    // card's texts in layout order.
    QTest::addColumn<QByteArray>("note");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QStringList>("texts");

    // A missing, empty or non-string colour falls back to #ffffff. With no body, checklist or
    // labels, only the title and the pin button appear.
    QTest::newRow("colour missing")
        << QByteArray(R"({"id": "a", "title": "T"})") << QStringLiteral("#ffffff")
        << QStringList{"cardTitle=T", "pinButton=Pin"};
    QTest::newRow("colour empty") << QByteArray(R"({"id": "a", "title": "T", "color": ""})")
                                  << QStringLiteral("#ffffff")
                                  << QStringList{"cardTitle=T", "pinButton=Pin"};
    QTest::newRow("colour not text")
        << QByteArray(R"({"id": "a", "title": "T", "color": 7})") << QStringLiteral("#ffffff")
        << QStringList{"cardTitle=T", "pinButton=Pin"};
    // A hex colour is kept as written, whether in the palette or not. A value that is not a colour
    // falls back to white instead of being spliced into the style sheet.
    QTest::newRow("palette colour") << QByteArray(R"({"id": "a", "color": "#FDE7E9"})")
                                    << QStringLiteral("#FDE7E9") << QStringList{"pinButton=Pin"};
    QTest::newRow("colour outside the palette")
        << QByteArray(R"({"id": "a", "color": "#123456"})") << QStringLiteral("#123456")
        << QStringList{"pinButton=Pin"};
    QTest::newRow("colour that is not one")
        << QByteArray(R"({"id": "a", "color": "red;} QLabel{font-size:40px"})")
        << QStringLiteral("#ffffff") << QStringList{"pinButton=Pin"};

    QJsonArray twelve;
    QStringList rows;
    // Items 3, 6, 9 and 12 are done, but only the first eight rows are expected, so the card shows
    // ☑ for items 3 and 6 alone.
    for (int i = 1; i <= 12; ++i) {
        twelve.append(QJsonObject{{QStringLiteral("text"), QStringLiteral("item %1").arg(i)},
                                  {QStringLiteral("done"), i % 3 == 0}});
        if (i <= 8)
            rows.append(QStringLiteral("cardChecklistItem=%1 item %2")
                            .arg(i % 3 == 0 ? QStringLiteral("☑") : QStringLiteral("☐"))
                            .arg(i));
    }
    const QJsonObject checklistNote{{QStringLiteral("id"), QStringLiteral("c")},
                                    {QStringLiteral("title"), QStringLiteral("Packing")},
                                    {QStringLiteral("body"), QStringLiteral("hidden body")},
                                    {QStringLiteral("checklist"), twelve}};
    // "hidden body" is absent from the expected texts: a note with a checklist shows its items in
    // place of its body.
    QTest::newRow("twelve checklist items and a body")
        << QJsonDocument(checklistNote).toJson() << QStringLiteral("#ffffff")
        << (QStringList{"cardTitle=Packing"} + rows + QStringList{"pinButton=Pin"});
    // A checklist entry that is not an object, or that lacks text, still gets a row with empty
    // text. "done" decides the box and defaults to unchecked.
    QTest::newRow("odd checklist items")
        << QByteArray(R"({"id": "c", "checklist": ["bare", {"done": true}, {"text": "x"}]})")
        << QStringLiteral("#ffffff")
        << QStringList{"cardChecklistItem=☐ ", "cardChecklistItem=☑ ", "cardChecklistItem=☐ x",
                       "pinButton=Pin"};

    QString body;
    for (int i = 0; i < 100; ++i)
        body += QStringLiteral("%1abc").arg(i % 10);
    QTest::newRow("1000 characters show 400")
        << QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("b")},
                                     {QStringLiteral("body"), body}})
               .toJson()
        << QStringLiteral("#ffffff")
        << QStringList{QStringLiteral("cardBody=") + body.left(400), "pinButton=Pin"};
    // Labels join into one line after the tag sign, separated by " · ", and come after the body.
    QTest::newRow("labels line")
        << QByteArray(R"({"id": "l", "body": "text", "labels": ["work", "ideas"]})")
        << QStringLiteral("#ffffff")
        << QStringList{"cardBody=text", "cardLabels=🏷 work · ideas", "pinButton=Pin"};
    // A label that is not text becomes an empty string, leaving two separators side by side.
    QTest::newRow("label that is not text")
        << QByteArray(R"({"id": "l", "labels": ["a", 3, "b"]})") << QStringLiteral("#ffffff")
        << QStringList{"cardLabels=🏷 a ·  · b", "pinButton=Pin"};
    // An empty labels array adds no labels line.
    QTest::newRow("empty labels") << QByteArray(R"({"id": "l", "title": "T", "labels": []})")
                                  << QStringLiteral("#ffffff")
                                  << QStringList{"cardTitle=T", "pinButton=Pin"};
    // A pinned note's button reads "📌 Pinned" instead of "Pin".
    QTest::newRow("pinned") << QByteArray(R"({"id": "p", "pinned": true})")
                            << QStringLiteral("#ffffff") << QStringList{"pinButton=📌 Pinned"};
    QTest::newRow("nothing but the pin")
        << QByteArray("{}") << QStringLiteral("#ffffff") << QStringList{"pinButton=Pin"};

    // Entities and angle brackets appear exactly as typed, "&amp;" included, so card labels must
    // show plain text, not rich text.
    QTest::newRow("ampersands and angle brackets")
        << QByteArray(R"({"id": "s", "title": "Salt & pepper", "body": "a < b > c &amp; d",
                         "labels": ["R&D", "<tag>"]})")
        << QStringLiteral("#ffffff")
        << QStringList{"cardTitle=Salt & pepper", "cardBody=a < b > c &amp; d",
                       "cardLabels=🏷 R&D · <tag>", "pinButton=Pin"};
    QTest::newRow("markup shown as typed")
        << QByteArray(R"({"id": "m", "title": "<b>Bold</b> move",
                         "checklist": [{"text": "<i>x</i> &lt;"}],
                         "labels": ["<font color=red>hot</font>"]})")
        << QStringLiteral("#ffffff")
        << QStringList{"cardTitle=<b>Bold</b> move", "cardChecklistItem=☐ <i>x</i> &lt;",
                       "cardLabels=🏷 <font color=red>hot</font>", "pinButton=Pin"};
    QTest::newRow("markup in a body")
        << QByteArray(R"({"id": "m", "body": "<h1>Big</h1><br>line"})") << QStringLiteral("#ffffff")
        << QStringList{"cardBody=<h1>Big</h1><br>line", "pinButton=Pin"};
}

void BoardRender::cardContent()
{
    QFETCH(QByteArray, note);
    QFETCH(QString, colour);
    QFETCH(QStringList, texts);

    BoardHarness h;
    // A note without an id compares an empty noteId property, as the "{}" row does.
    const QJsonObject object = jsonObject(note);
    h.open(QJsonArray{object});
    QCOMPARE(h.cards().size(), 1);
    QFrame* card = h.cards().at(0);

    QCOMPARE(card->property("noteId").toString(), object.value(QStringLiteral("id")).toString());
    // The whole card style sheet is compared, so only the colour may vary between notes.
    QCOMPARE(card->styleSheet(),
             QStringLiteral("QFrame{background:%1;border:1px solid #E8E6DE;border-radius:12px;}")
                 .arg(colour));
    QCOMPARE(card->width(), 300);
    QStringList shown;
    collectTexts(card->layout(), shown);
    QCOMPARE(shown, texts);

    // Every label wraps and passes mouse events through to the card beneath it.
    for (QLabel* label : card->findChildren<QLabel*>()) {
        QVERIFY(label->wordWrap());
        QVERIFY(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
}

void BoardRender::coloursPaintWhatTheyMean()
{
    BoardHarness h;
    // The default reply answers any further list request, such as the archived load after the
    // click, with the same plain note, so a card exists to sample.
    h.server.setDefaultReply(listReply(jsonArray(R"([{"id": "a", "title": "Plain"}])")));
    RecordingBoard* board = h.openShown(jsonArray(R"([{"id": "a", "title": "Plain"}])"));
    QVERIFY(board);
    QToolButton* archived = h.archivedButton();
    h.clickArchived();
    QVERIFY(archived->isChecked());
    // Events are processed so the new card is laid out before the grab.
    QCoreApplication::processEvents(); // lays the new card out

    auto* pin = h.cards().at(0)->findChild<QPushButton*>(QStringLiteral("pinButton"));

    // 20 % white over the amber toolbar, and 6 % black over the white card.
    const QImage shot = board->grab().toImage();
    const QColor checked =
        shot.pixelColor(archived->mapTo(board, QPoint(2, archived->height() / 2)));
    const QColor tinted = shot.pixelColor(pin->mapTo(board, QPoint(2, pin->height() / 2)));
    // Allows 4 per channel for blending and rounding.
    auto near = [](const QColor& colour, int r, int g, int b) {
        return qAbs(colour.red() - r) <= 4 && qAbs(colour.green() - g) <= 4 &&
               qAbs(colour.blue() - b) <= 4;
    };
    QVERIFY2(near(checked, 247, 177, 60), qPrintable(checked.name()));
    // Black at alpha 16 of 255 over white gives 255 × (1 − 16/255) = 239, within the tolerance
    // around 240.
    QVERIFY2(near(tinted, 240, 240, 240), qPrintable(tinted.name()));

    // Every other character of both style sheets is kept.
    QCOMPARE(archived->styleSheet(),
             QStringLiteral("QToolButton{color:white;padding:4px 10px;} "
                            "QToolButton:checked{background:rgba(255,255,255,51);"
                            "border-radius:6px;}"));
    QCOMPARE(pin->styleSheet(),
             QStringLiteral("background:rgba(0,0,0,16);color:#5a5a5a;border:none;"
                            "padding:3px 9px;border-radius:5px;font-size:11px;"));
}

void BoardRender::textsFitTheirCards()
{
    // Long and short cards share rows; every text gets the height its wrapped lines need.
    QString meeting = QStringLiteral("Attendees: Dana, Priya, Tomasz, Lea.\n\n");
    for (int i = 1; meeting.size() < 1200; ++i)
        meeting += QStringLiteral("%1. Topic\nCards keep their order and the search matches "
                                  "titles, text and labels alike.\n\n")
                       .arg(i);
    QJsonArray notes;
    notes.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("long")},
                             {QStringLiteral("title"), QStringLiteral("Meeting notes — review")},
                             {QStringLiteral("body"), meeting},
                             {QStringLiteral("labels"), QJsonArray{"work", "meetings"}}});
    notes.append(jsonObject(R"({"id": "short", "title": "Short", "body": "one line"})"));
    notes.append(jsonObject(R"({"id": "list", "title": "List", "checklist": [{"text": "a"}]})"));
    // The raw string spans source lines, so the title and body carry line breaks and indentation.
    // Six labels make the labels line wrap as well.
    notes.append(jsonObject(R"({"id": "wide", "title": "A title long enough to wrap onto a second
        line of the card", "body": "A body that also runs over more than one line of a card of
        three hundred pixels", "labels": ["one", "two", "three", "four", "five", "six"]})"));

    BoardHarness h;
    RecordingBoard* board = h.openShown(notes);
    QVERIFY(board);
    // Pending events are processed so layouts settle before label heights are read.
    QCoreApplication::processEvents();
    for (QFrame* card : h.cards()) {
        QCOMPARE(card->width(), 300);
        // Each label must be at least as tall as heightForWidth asks at its actual width, so no
        // wrapped line is clipped. A failure names the note and the label.
        for (QLabel* label : card->findChildren<QLabel*>())
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(card->property("noteId").toString() + QLatin1Char(' ') +
                                label->objectName()));
    }
}

// QTEST_MAIN supplies main, which creates the application and runs every slot of BoardRender. The
// .moc include brings in the meta-object code that a Q_OBJECT class declared in this source file
// needs.
QTEST_MAIN(BoardRender)
#include "tst_board_render.moc"
