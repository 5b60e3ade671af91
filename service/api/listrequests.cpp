// The list endpoint of the notes service: an account's notes of one kind, with the tag that
// makes a reload free when nothing changed and the feed's cursor to follow changes from.
#include "api/notesservice.h"

#include "api/changefeed.h"
#include "api/replies.h"
#include "http/entitytags.h"
#include "store/store.h"

#include <QUrlQuery>

HttpResponse NotesService::listNotes(const HttpRequest& request, qint64 userId)
{
    const QUrlQuery query(QString::fromUtf8(request.query));
    const QString archived = query.queryItemValue(QStringLiteral("archived"));
    if (query.hasQueryItem(QStringLiteral("archived")) && archived != QLatin1String("true") &&
        archived != QLatin1String("false"))
        return errorReply(400, QStringLiteral("\"archived\" must be true or false"));
    // The feed's cursor, then the tag, are read before the notes: a change in between makes
    // them older than the answer, which costs the client that change once more through the
    // feed, or one more full list, never a stale one.
    const QByteArray cursor = ChangeFeed::currentCursor(store(), userId);
    if (cursor.isEmpty())
        return storeError();
    QByteArray tag;
    if (!listTag(userId, archived == QLatin1String("true"), &tag))
        return storeError();
    HttpResponse response = ifNoneMatchHits(request, tag)
                                ? notModified(tag)
                                : listAnswer(userId, archived == QLatin1String("true"));
    if (response.status == 200)
        response.addHeader("ETag", tag);
    if (response.status == 200 || response.status == 304)
        response.addHeader("Larkpad-Cursor", cursor);
    return response;
}

// The list written straight into the answer's one buffer, after its share of the answer
// budget is taken: a large list waiting for a slow reader counts against the memory bound.
HttpResponse NotesService::listAnswer(qint64 userId, bool archived)
{
    Store::Usage usage;
    if (!store()->usage(userId, &usage))
        return storeError();
    // Every note of the account as the list sends it, escapes included (the size each write
    // records, which the account bound counts), a comma after each, and the brackets: never
    // less than the answer, so the budget is taken before the list is built, not after.
    const qint64 estimate = usage.bytes + usage.notes + 16;
    MemoryBudget& budget = m_http->answers();
    if (estimate <= HttpServer::Limits().smallAnswerBytes) {
        budget.force(estimate);
    } else if (!budget.take(estimate)) {
        HttpResponse r = errorReply(503, QStringLiteral("The service is busy; try again "
                                                        "shortly."));
        r.addHeader("Retry-After", "1");
        return r;
    }
    HttpResponse r;
    r.contentType = "application/json";
    r.heldBytes = estimate;
    r.body.reserve(estimate); // grown in place, never copied on the way
    r.body.append("{\"notes\":[");
    if (!store()->appendNotesJson(userId, archived, &r.body)) {
        budget.give(estimate);
        return storeError();
    }
    r.body += "]}";
    return r;
}

bool NotesService::listTag(qint64 userId, bool archived, QByteArray* tag)
{
    QByteArray state;
    if (!store()->listState(userId, archived, &state))
        return false;
    *tag = listEntityTag(state, store()->listTagKey());
    return true;
}

HttpResponse NotesService::notModified(const QByteArray& tag)
{
    HttpResponse r;
    r.status = 304;
    r.addHeader("ETag", tag);
    return r;
}
