// Two devices on one account: two local stores, each with its own sync engine, against the
// real notes service. Both change the same note while neither can send; then one sends, the
// other, and the first once more. Whichever sends first, the service ends with both sides'
// changes merged, or with the first's version and the second's kept as one conflicted copy,
// and never a note twice; both stores end agreeing with the service.
#include "servicefixture.h"

#include "notes/merge.h"
#include "notes/syncengine.h"
#include "session/session.h"
#include "support/testenv.h"

#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kTitle = QStringLiteral("Shared note");

// One device: its own store and engine (the session's token is the account's, shared).
struct Device {
    std::unique_ptr<LocalStore> store;
    ApiClient api;
    std::unique_ptr<SyncEngine> engine;
    std::unique_ptr<QSignalSpy> copies;
    std::unique_ptr<QSignalSpy> keptNotes;

    bool open(const QString& folder)
    {
        store = LocalStore::open(folder, QByteArray(LocalStore::kKeyBytes, 'k'), kEmail);
        if (!store)
            return false;
        engine = std::make_unique<SyncEngine>(*store, api);
        copies = std::make_unique<QSignalSpy>(engine.get(), &SyncEngine::keptAsCopy);
        keptNotes = std::make_unique<QSignalSpy>(engine.get(), &SyncEngine::deletionKept);
        return true;
    }
};

QJsonObject byTitle(const QJsonArray& notes, const QString& title)
{
    for (const QJsonValue& v : notes)
        if (v.toObject().value(QStringLiteral("title")).toString() == title)
            return v.toObject();
    return {};
}

// "TITLE ×N" per title, sorted: a note made twice shows, and so does one lost.
QStringList titleCounts(const QJsonArray& notes)
{
    QMap<QString, int> counts;
    for (const QJsonValue& v : notes)
        ++counts[v.toObject().value(QStringLiteral("title")).toString()];
    QStringList lines;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        lines.append(QStringLiteral("%1 ×%2").arg(it.key()).arg(it.value()));
    return lines;
}

QJsonObject applied(QJsonObject note, const QJsonObject& change)
{
    for (auto it = change.begin(); it != change.end(); ++it)
        note.insert(it.key(), it.value());
    return note;
}

QJsonArray items(std::initializer_list<std::pair<const char*, bool>> list)
{
    QJsonArray array;
    for (const auto& [text, done] : list)
        array.append(QJsonObject{{QStringLiteral("text"), QString::fromUtf8(text)},
                                 {QStringLiteral("done"), done}});
    return array;
}

QJsonArray strings(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

// The content fields of note, labels in order, for comparing with an expectation.
QJsonObject content(QJsonObject note)
{
    QJsonObject picked;
    for (const QString& field : noteContentFields())
        picked.insert(field, note.value(field));
    QStringList labels;
    for (const QJsonValue& v : picked.value(QStringLiteral("labels")).toArray())
        labels.append(v.toString());
    labels.sort();
    picked.insert(QStringLiteral("labels"), strings(labels));
    return picked;
}

} // namespace

class TestTwoStores : public QObject {
    Q_OBJECT

private slots:
    void bothOfflineThenBoth_data();
    void bothOfflineThenBoth();
};

void TestTwoStores::bothOfflineThenBoth_data()
{
    QTest::addColumn<QJsonObject>("base");
    QTest::addColumn<QJsonObject>("first");  // what the device that sends first changed
    QTest::addColumn<QJsonObject>("second"); // what the other changed ("deleted": true deletes)
    // The note on the service afterwards, over base ("gone": true when it was deleted).
    QTest::addColumn<QJsonObject>("merged");
    // The conflicted copy over the second's version; empty when none is to be made.
    QTest::addColumn<QJsonObject>("copy");

    const QJsonObject text{{"title", kTitle}, {"body", "one\ntwo\nthree\nfour\nfive"}};
    const QJsonObject list{
        {"title", kTitle},
        {"checklist", items({{"milk", false}, {"eggs", false}, {"bread", false}})}};
    const QJsonObject labelled{{"title", kTitle}, {"body", "b"}, {"labels", strings({"base"})}};
    const QJsonObject del{{"deleted", true}};
    const QJsonObject none;

    struct Row {
        const char* name;
        QJsonObject base, a, b, merged, copy, mergedReversed, copyReversed;
    };
    const QList<Row> rows{
        {"colour here, title there",
         text,
         {{"color", "#E7F6E9"}},
         {{"title", "Renamed"}},
         {{"color", "#E7F6E9"}, {"title", "Renamed"}},
         none,
         {{"color", "#E7F6E9"}, {"title", "Renamed"}},
         none},
        {"different lines of the text",
         text,
         {{"body", "one apple\ntwo\nthree\nfour\nfive"}},
         {{"body", "one\ntwo\nthree\nfour\nfive pear"}},
         {{"body", "one apple\ntwo\nthree\nfour\nfive pear"}},
         none,
         {{"body", "one apple\ntwo\nthree\nfour\nfive pear"}},
         none},
        // The first to send keeps the note; the other's version becomes the copy.
        {"the same line",
         text,
         {{"body", "one\ntwo kiwi\nthree\nfour\nfive"}},
         {{"body", "one\ntwo plum\nthree\nfour\nfive"}},
         {{"body", "one\ntwo kiwi\nthree\nfour\nfive"}},
         {{"body", "one\ntwo plum\nthree\nfour\nfive"}},
         {{"body", "one\ntwo plum\nthree\nfour\nfive"}},
         {{"body", "one\ntwo kiwi\nthree\nfour\nfive"}}},
        {"the same title",
         text,
         {{"title", "Shared note, here"}},
         {{"title", "Shared note, there"}},
         {{"title", "Shared note, here"}},
         {{"title", "Shared note, there"}},
         {{"title", "Shared note, there"}},
         {{"title", "Shared note, here"}}},
        {"a label added on each side",
         labelled,
         {{"labels", strings({"base", "here"})}},
         {{"labels", strings({"base", "there"})}},
         {{"labels", strings({"base", "here", "there"})}},
         none,
         {{"labels", strings({"base", "here", "there"})}},
         none},
        {"a label removed here, one added there",
         labelled,
         {{"labels", strings({})}},
         {{"labels", strings({"base", "there"})}},
         {{"labels", strings({"there"})}},
         none,
         {{"labels", strings({"there"})}},
         none},
        {"an item ticked here and removed there",
         list,
         {{"checklist", items({{"milk", true}, {"eggs", true}, {"bread", false}})}},
         {{"checklist", items({{"milk", false}, {"bread", false}})}},
         {{"checklist", items({{"milk", true}, {"bread", false}})}},
         none,
         {{"checklist", items({{"milk", true}, {"bread", false}})}},
         none},
        {"an item added on each side",
         list,
         {{"checklist",
           items({{"milk", false}, {"eggs", false}, {"bread", false}, {"tea", false}})}},
         {{"checklist",
           items({{"milk", false}, {"eggs", false}, {"bread", false}, {"jam", false}})}},
         {},
         none,
         {},
         none},
        {"the pin here, the text there",
         text,
         {{"pinned", true}},
         {{"body", "one\ntwo\nthree\nfour\nfive\nsix"}},
         {{"pinned", true}, {"body", "one\ntwo\nthree\nfour\nfive\nsix"}},
         none,
         {{"pinned", true}, {"body", "one\ntwo\nthree\nfour\nfive\nsix"}},
         none},
        // Deleted on one side, changed on the other: the change is kept, whoever sends first.
        {"deleted here, changed there",
         text,
         del,
         {{"body", "one\ntwo\nthree, kept"}},
         {{"body", "one\ntwo\nthree, kept"}},
         none,
         {{"body", "one\ntwo\nthree, kept"}},
         none},
    };
    for (const Row& row : rows) {
        QTest::addRow("%s, here first", row.name)
            << row.base << row.a << row.b << row.merged << row.copy;
        QTest::addRow("%s, there first", row.name)
            << row.base << row.b << row.a << row.mergedReversed << row.copyReversed;
    }
}

void TestTwoStores::bothOfflineThenBoth()
{
    QFETCH(QJsonObject, base);
    QFETCH(QJsonObject, first);
    QFETCH(QJsonObject, second);
    QFETCH(QJsonObject, merged);
    QFETCH(QJsonObject, copy);
    // Both items added: in either order, after the base's.
    const bool itemsAdded = merged.isEmpty();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("notes.db"));
    QVERIFY(addUser(db, kEmail, kPassword));
    ServiceProcess service(db);
    QVERIFY(service.start());
    HttpClient direct(service.port());
    const QString token = direct.signIn(kEmail, kPassword);
    QVERIFY(!token.isEmpty());
    const HttpReply made =
        direct.request("POST", QStringLiteral("/api/notes"), jsonBody(base), token);
    QCOMPARE(made.status, 201);
    const QJsonObject onService = direct.findNote(token, made.json.value("id").toString());
    QVERIFY(!onService.isEmpty());

    ClientTestState state(QStringLiteral("http://127.0.0.1:%1").arg(service.port()));
    Session::token = token;
    Device devices[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(devices[i].open(dir.filePath(QStringLiteral("store%1").arg(i))));
        QCOMPARE(devices[i].engine->run(), SyncEngine::Pass::Done);
    }

    // Both change the note before either sends: as two devices offline.
    const QString id = onService.value("id").toString();
    const QJsonObject changes[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        LocalStore& store = *devices[i].store;
        const QJsonObject mine = byTitle(store.view(false), kTitle);
        QCOMPARE(mine.value("id").toString(), id);
        if (changes[i].value("deleted").toBool())
            QVERIFY(store.addChange(LocalStore::ChangeKind::Delete, id, {}));
        else
            QVERIFY(store.addChange(LocalStore::ChangeKind::Update, id, applied(mine, changes[i])));
    }

    // The first sends, the second, then the first once more to hear of the second's.
    for (int i : {0, 1, 0})
        QCOMPARE(devices[i].engine->run(), SyncEngine::Pass::Done);

    // A note deleted first and changed second is made again, under another id.
    const QJsonArray all = direct.allNotes(token);
    const QJsonObject expectedNote = applied(onService, merged);
    const QJsonObject result = byTitle(all, expectedNote.value("title").toString());
    QVERIFY2(!result.isEmpty(), qPrintable(titleCounts(all).join(u", ")));
    if (!first.value("deleted").toBool())
        QCOMPARE(result.value("id").toString(), id);
    if (itemsAdded) {
        QStringList texts;
        for (const QJsonValue& v : result.value("checklist").toArray())
            texts.append(v.toObject().value("text").toString());
        QCOMPARE(texts.mid(0, 3), QStringList({"milk", "eggs", "bread"}));
        QCOMPARE(QSet<QString>(texts.begin() + 3, texts.end()), QSet<QString>({"tea", "jam"}));
    } else {
        QCOMPARE(content(result), content(expectedNote));
    }
    QJsonArray expected{QJsonObject{{"title", result.value("title")}}};
    if (!copy.isEmpty()) {
        QJsonObject expectedCopy = applied(onService, copy);
        expectedCopy.insert("title", conflictedCopyTitle(expectedCopy.value("title").toString()));
        const QJsonObject kept = byTitle(all, expectedCopy.value("title").toString());
        QVERIFY2(!kept.isEmpty(), qPrintable(titleCounts(all).join(u", ")));
        QCOMPARE(content(kept), content(expectedCopy));
        expected.append(QJsonObject{{"title", kept.value("title")}});
    }
    QCOMPARE(titleCounts(all), titleCounts(expected));

    // The second device said so once when it kept a copy, or when its deletion was refused.
    QCOMPARE(devices[1].copies->count(), copy.isEmpty() ? 0 : 1);
    QCOMPARE(devices[0].copies->count(), 0);
    QCOMPARE(devices[1].keptNotes->count(), second.value("deleted").toBool() ? 1 : 0);
    QCOMPARE(devices[0].keptNotes->count(), 0);

    // Both stores agree with the service, and have nothing left to send.
    QCOMPARE(devices[1].engine->run(), SyncEngine::Pass::Done);
    for (Device& device : devices) {
        QVERIFY(device.store->outbox().isEmpty());
        QCOMPARE(titleCounts(device.store->view(false)), titleCounts(direct.notes(token, false)));
        QCOMPARE(content(byTitle(device.store->view(false), result.value("title").toString())),
                 content(result));
    }
}

QTEST_MAIN(TestTwoStores)
#include "tst_twostores.moc"
