// The demo account and its sample notes.
#include "demo.h"

#include "api/crypto.h"
#include "store/store.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Builds the checklist array a note carries: each pair becomes an object with "text" (read as
// UTF-8) and "done", and an empty list gives an empty array.
QJsonArray checklist(std::initializer_list<std::pair<const char*, bool>> items)
{
    QJsonArray out;
    for (const auto& [text, done] : items)
        out.append(QJsonObject{{QStringLiteral("text"), QString::fromUtf8(text)},
                               {QStringLiteral("done"), done}});
    return out;
}

// Fills a Note from literals. Title and body are read as UTF-8, so sample text with accents,
// symbols and non-Latin script comes through intact, while the colour is read as Latin-1. Pinned,
// archived and the checklist default to off and empty, so most calls give only the first four
// arguments.
Note note(const char* title, const char* body, const char* color, QStringList labels,
          bool pinned = false, bool archived = false, QJsonArray items = {})
{
    Note n;
    n.title = QString::fromUtf8(title);
    n.body = QString::fromUtf8(body);
    n.color = QString::fromLatin1(color);
    n.labels = labels;
    n.pinned = pinned;
    n.archived = archived;
    n.checklist = items;
    return n;
}

// Made at run time rather than as one literal, because the numbered follow-up lines come from
// arg(). setUp gives it to the one sample note whose title starts with "Meeting notes", in place
// of that note's empty body.
QString longBody()
{
    QString text = QStringLiteral(
        "Attendees: Dana, Priya, Tomasz, Lea.\n\n"
        "1. Board layout\n"
        "Cards keep their order: pinned first, then the most recently changed. We agreed the "
        "search should match titles, text, checklist items and labels alike.\n\n"
        "2. Colours\n"
        "Seven soft background colours plus none. Dark text everywhere; the selected swatch gets "
        "the amber ring.\n\n"
        "3. Checklists\n"
        "Empty rows are dropped on save. Ticked items stay in place instead of moving down, so "
        "nobody loses track while ticking a long list.\n\n"
        "4. Open questions\n"
        "- Do archived notes appear in search? (For now: only in the archived view.)\n"
        "- Should the composer accept a checklist directly? Parked.\n\n");
    // Long enough to show how a card previews a long text.
    for (int i = 1; i <= 6; ++i)
        text += QStringLiteral("Follow-up %1: summarise the decisions above for the team "
                               "channel and collect feedback by Friday.\n")
                    .arg(i);
    return text;
}

// Oldest first: the last one is the most recently changed.
QList<Note> sampleNotes()
{
    // Twelve notes: the first two archived, the last two pinned, and one with neither title,
    // colour nor labels.
    return {
        note("Old project retrospective",
             "What went well: weekly demos, short review cycles.\nWhat to change: fewer "
             "meetings, earlier load tests.",
             "#F1F5F9", {QStringLiteral("work")}, false, true),
        note("Expense report – March", "", "#FFF3D6",
             {QStringLiteral("work"), QStringLiteral("finance")}, false, true,
             checklist({{"Collect receipts", true}, {"Fill in the form", true}, {"Submit", true}})),
        note("Recipe: lentil soup",
             "Onion, carrot, celery; 250 g red lentils; 1 l stock; cumin, lemon.\nSimmer 25 "
             "minutes, blend half.",
             "#FDE7E9", {QStringLiteral("cooking"), QStringLiteral("personal")}),
        note("Book list", "", "#EDE9FE", {QStringLiteral("reading")}, false, false,
             checklist({{"The Dispossessed", true},
                        {"Piranesi", false},
                        {"A Pattern Language", false},
                        {"Thinking in Systems", false}})),
        note("Wi-Fi for guests", "Network: corvane-guest\nAsk reception for today's code.",
             "#F1F5F9", {}),
        note("", "Call the dentist before noon.", "", {}),
        note("Ideas",
             "Café sketch night ☕\nA shared reading list for the team\nTry naïve Bayes on the "
             "support tickets — 日本語 labels too",
             "", {QStringLiteral("ideas"), QStringLiteral("Café ☕")}),
        note("Travel: Lisbon offsite", "", "#FFF3D6",
             {QStringLiteral("travel"), QStringLiteral("work")}, false, false,
             checklist({{"Book flights", true},
                        {"Hotel near the venue", false},
                        {"Check passport expiry", false}})),
        note("Meeting notes — design review", "", "#E0F2FE",
             {QStringLiteral("work"), QStringLiteral("meetings")}),
        note("Groceries", "", "#E7F6E9", {QStringLiteral("personal")}, false, false,
             checklist({{"Oat milk", false},
                        {"Bread", true},
                        {"Tomatoes", false},
                        {"Coffee beans", false}})),
        note("Q3 planning", "", "#E0F2FE", {QStringLiteral("work"), QStringLiteral("planning")},
             true, false,
             checklist({{"Draft goals", true},
                        {"Review with the team", false},
                        {"Share the roadmap", false}})),
        note("Welcome to Larkpad",
             "Click a card to edit it. Pin what matters, archive what is done, and use labels "
             "and colours to keep things apart. Type in the search field to find a note by its "
             "title, text or labels.",
             "#FEF9C3", {QStringLiteral("getting started")}, true),
    };
}

} // namespace

namespace Demo {

Outcome setUp(Store* store, const QString& password)
{
    // The hash is made before the store is asked anything: an empty hash means hashing failed, and
    // then no account is looked up or changed.
    const QByteArray hash = Crypto::hashPassword(password.toUtf8());
    if (hash.isEmpty())
        return Outcome::Failed;
    Store::Account account;
    // Only Ok and NotFound go on. Any other result, such as a database error, ends with Failed, so
    // a lookup that failed never leads to a second demo account.
    switch (store->accountByEmail(kEmail, &account, nullptr)) {
    case Store::Result::Ok:
        // The existing account keeps its notes and only gets the new hash; a failed setPassword is
        // Failed.
        return store->setPassword(account.id, hash) == Store::Result::Ok ? Outcome::PasswordReset
                                                                         : Outcome::Failed;
    case Store::Result::NotFound:
        break;
    default:
        return Outcome::Failed;
    }

    // The account found above was not filled, so every field the new account needs is set here.
    account.email = kEmail;
    account.name = QStringLiteral("Dana Demo");
    account.planLabel = QStringLiteral("Business");
    account.tesselo = true;
    // The account and all its notes go in one transaction. A failed insert rolls back, so no
    // half-filled demo account is left behind, and the next run finds NotFound again.
    if (!store->transaction())
        return Outcome::Failed;
    qint64 id = 0;
    if (store->addAccount(account, hash, &id) != Store::Result::Ok) {
        store->rollback();
        return Outcome::Failed;
    }
    QList<Note> notes = sampleNotes();
    for (Note& n : notes) {
        // Matched by title prefix, so renaming that sample note would leave it with an empty body.
        if (n.title.startsWith(QLatin1String("Meeting notes")))
            n.body = longBody();
        if (store->insertNote(id, &n) != Store::Result::Ok) {
            store->rollback();
            return Outcome::Failed;
        }
    }
    // A failed commit also gives Failed.
    return store->commit() ? Outcome::Created : Outcome::Failed;
}

} // namespace Demo
