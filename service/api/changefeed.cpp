#include "api/changefeed.h"

#include "store/store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <chrono>

namespace {

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const QByteArray::Base64Options kCursorEncoding =
    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray makeCursor(const QByteArray& sequence, qint64 position)
{
    return (sequence + ':' + QByteArray::number(position)).toBase64(kCursorEncoding);
}

// False for anything this service never made: such a cursor is answered like one too old.
bool readCursor(const QByteArray& text, QByteArray* sequence, qint64* position)
{
    if (text.isEmpty() || text.size() > 200)
        return false;
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, kCursorEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (colon <= 0)
        return false;
    bool ok = false;
    *sequence = decoded.decoded.left(colon);
    *position = decoded.decoded.mid(colon + 1).toLongLong(&ok);
    return ok && *position >= 0;
}

HttpResponse json(int status, const QByteArray& body)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = body;
    return r;
}

HttpResponse gone()
{
    return HttpServer::jsonError(410, QStringLiteral("The cursor is older than the changes kept, "
                                                     "or from another database: load the "
                                                     "lists again."));
}

// Beyond a share of held feeds: 429 and a few seconds, not an empty answer, which a client
// would take as "nothing changed" and ask again at once, and not 503, which would tell it the
// service is down when only this client (or account) asks too much. A share frees as held
// feeds are answered, by a change or their time running out.
HttpResponse tooManyHeld(const QString& detail)
{
    HttpResponse r = HttpServer::jsonError(429, detail);
    r.addHeader("Retry-After", "5");
    return r;
}

QByteArray emptyAnswer(const QByteArray& cursor)
{
    return "{\"cursor\":\"" + cursor + "\",\"notes\":[],\"deleted\":[],\"more\":false}";
}

} // namespace

ChangeFeed::ChangeFeed(HttpServer* server, StoreOf storeOf, StoreError storeError,
                       TokenEnded tokenEnded)
    : m_server(server), m_storeOf(std::move(storeOf)), m_storeError(std::move(storeError)),
      m_tokenEnded(std::move(tokenEnded))
{
    m_checks.setMaxThreadCount(kCheckThreads);
    m_checks.setExpiryTimeout(-1); // threads stay, and with them their database connections
    m_held = std::make_unique<HeldRequests>(
        [this](const HeldRequests::Request& r, bool timeUp) { return check(r, timeUp); },
        [](const HeldRequests::Request& r) {
            HttpResponse response = json(200, emptyAnswer(r.state));
            response.addHeader("Connection", "close");
            response.account = r.account;
            return response;
        },
        [this](std::function<void()> job, bool urgent) {
            m_checks.start(std::move(job), urgent ? 1 : 0);
        });
}

ChangeFeed::~ChangeFeed()
{
    closeAll();
    m_checks.waitForDone();
    m_held.reset();
}

int ChangeFeed::held() const
{
    return m_held->size();
}

void ChangeFeed::changed(qint64 account)
{
    m_held->wake(account);
}

void ChangeFeed::changedAll()
{
    m_held->wakeAll();
}

void ChangeFeed::closeAll()
{
    m_held->closeAll();
}

void ChangeFeed::waitForChecks()
{
    m_checks.waitForDone();
}

QByteArray ChangeFeed::currentCursor(Store* store, qint64 account)
{
    QByteArray sequence;
    Store::ChangeState state;
    if (!store->changeSequenceId(&sequence) || !store->changeState(account, &state))
        return {};
    return makeCursor(sequence, state.current);
}

HttpResponse ChangeFeed::open(const HttpRequest& request, qint64 account, const QByteArray& token,
                              const HttpServer::Done& done)
{
    const QUrlQuery query(QString::fromUtf8(request.query));
    int wait = 0;
    if (query.hasQueryItem(QStringLiteral("wait"))) {
        bool ok = false;
        wait = query.queryItemValue(QStringLiteral("wait")).toInt(&ok);
        if (!ok || wait < 0 || wait > kMaxWaitSeconds)
            return HttpServer::jsonError(
                400, QStringLiteral("\"wait\" must be a number of seconds from 0 to %1")
                         .arg(kMaxWaitSeconds));
    }
    Store* store = m_storeOf();
    QByteArray sequence;
    Store::ChangeState state;
    if (!store->changeSequenceId(&sequence) || !store->changeState(account, &state))
        return m_storeError();
    if (!query.hasQueryItem(QStringLiteral("since")))
        return json(200, emptyAnswer(makeCursor(sequence, state.current)));

    const QByteArray cursor = query.queryItemValue(QStringLiteral("since")).toLatin1();
    QByteArray named;
    qint64 position = 0;
    // A position the database never gave is from a copy it was put back from.
    if (!readCursor(cursor, &named, &position) || named != sequence ||
        position < state.prunedTo || position > state.newest)
        return gone();
    if (wait == 0) {
        bool empty = false;
        return answer(store, account, position, &empty);
    }
    HeldRequests::Request held;
    held.account = account;
    held.token = token;
    held.socket = request.socket;
    held.deadlineMs = steadyMs() + wait * 1000LL;
    held.state = makeCursor(sequence, position);
    // Its connection keeps its place among those with a token while it waits.
    m_server->trust(request, account);
    switch (m_held->hold(held, done)) {
    case HeldRequests::Hold::Held:
        break;
    case HeldRequests::Hold::TokenFull:
        return tooManyHeld(
            QStringLiteral("This session already waits for changes on %1 other requests.")
                .arg(HeldRequests::kMaxPerToken));
    case HeldRequests::Hold::AccountFull:
        return tooManyHeld(
            QStringLiteral("This account already waits for changes on %1 other requests.")
                .arg(HeldRequests::kMaxPerAccount));
    case HeldRequests::Hold::Closed: { // stopping: answered as the held ones were
        HttpResponse r = json(200, emptyAnswer(held.state));
        r.addHeader("Connection", "close");
        return r;
    }
    }
    HttpResponse heldNow;
    heldNow.status = 0;
    return heldNow;
}

std::optional<HttpResponse> ChangeFeed::check(const HeldRequests::Request& request, bool timeUp)
{
    Store* store = m_storeOf();
    qint64 owner = 0;
    if (store->userForToken(request.token, &owner) == Store::Result::Failed)
        // Out of reach for now: looked at again at the next wake.
        return timeUp ? std::optional<HttpResponse>(m_storeError()) : std::nullopt;
    if (owner != request.account) {
        m_tokenEnded(request.token);
        HttpResponse r =
            HttpServer::jsonError(401, QStringLiteral("The token is not valid; sign in again."));
        r.addHeader("WWW-Authenticate", "Bearer");
        return r;
    }
    QByteArray sequence;
    qint64 position = 0;
    readCursor(request.state, &sequence, &position);
    bool empty = false;
    HttpResponse response = answer(store, request.account, position, &empty);
    if (response.status == 410)
        return response;
    if (response.status != 200 && !timeUp)
        return std::nullopt;
    if (empty && !timeUp)
        return std::nullopt;
    response.account = response.status == 200 ? request.account : 0;
    return response;
}

HttpResponse ChangeFeed::answer(Store* store, qint64 account, qint64 after, bool* empty)
{
    *empty = false;
    if (m_beforeRead)
        m_beforeRead();
    QByteArray sequence;
    QList<Store::Change> changes;
    qint64 prunedTo = 0;
    // One more than an answer takes tells whether there are more. The pruned mark is read
    // after the changes: tombstones are pruned with the mark raised past them in one
    // transaction, and the mark never goes back, so a read that missed one (pruned since the
    // cursor was checked, or while the request was held) always sees the mark past the cursor.
    if (!store->changeSequenceId(&sequence) ||
        !store->changesAfter(account, after, kMaxChanges + 1, &changes) ||
        !store->changesPrunedTo(account, &prunedTo))
        return m_storeError();
    if (after < prunedTo)
        return gone();
    bool more = changes.size() > kMaxChanges;
    QByteArray notes;
    QByteArray deleted;
    qint64 position = after;
    int taken = 0;
    for (const Store::Change& change : changes) {
        if (taken == kMaxChanges || notes.size() + deleted.size() > kMaxAnswerBytes) {
            more = true;
            break;
        }
        QByteArray& list = change.deleted ? deleted : notes;
        if (!list.isEmpty())
            list += ',';
        // An id as a JSON string: the array's text without its brackets.
        list += change.deleted ? QJsonDocument(QJsonArray{change.noteId})
                                     .toJson(QJsonDocument::Compact)
                                     .mid(1)
                                     .chopped(1)
                               : QJsonDocument(change.note.toJson()).toJson(QJsonDocument::Compact);
        position = change.position;
        ++taken;
    }
    *empty = taken == 0;
    return json(200, "{\"cursor\":\"" + makeCursor(sequence, position) + "\",\"notes\":[" + notes +
                         "],\"deleted\":[" + deleted + "],\"more\":" +
                         (more ? "true" : "false") + '}');
}
