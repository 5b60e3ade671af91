// The notes service's endpoints: routes, authorization, validation and the request log.
#include "api/notesservice.h"

#include "api/crypto.h"
#include "http/entitytags.h"
#include "api/note.h"
#include "store/store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kWrongCredentials[] = "Wrong e-mail or password.";

enum class Endpoint { None, SignIn, SignOut, Me, Notes, Note, Updates, DownloadLink, DownloadFile };

// Where a request goes: its endpoint, the decoded path arguments and the methods it takes.
struct Route {
    Endpoint endpoint = Endpoint::None;
    QStringList args;
    QList<QByteArray> methods;
    bool takesJson = false;
};

Route routeOf(const QByteArray& path)
{
    QStringList segments;
    if (!path.startsWith('/'))
        return {};
    const QList<QByteArray> raw = path.mid(1).split('/');
    for (const QByteArray& segment : raw) {
        // A segment is decoded on its own, so an encoded "/" never separates segments.
        const QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(segment));
        if (decoded.isEmpty())
            return {};
        segments.append(decoded);
    }
    const auto is = [&](std::initializer_list<const char*> fixed) {
        if (segments.size() < qsizetype(fixed.size()))
            return false;
        int i = 0;
        for (const char* name : fixed) {
            if (segments.at(i++) != QLatin1String(name))
                return false;
        }
        return true;
    };
    const qsizetype n = segments.size();
    if (n == 3 && is({"api", "auth", "native-login"}))
        return {Endpoint::SignIn, {}, {"POST"}, true};
    if (n == 3 && is({"api", "auth", "logout"}))
        return {Endpoint::SignOut, {}, {"POST"}};
    if (n == 2 && is({"api", "me"}))
        return {Endpoint::Me, {}, {"GET", "HEAD"}};
    if (n == 2 && is({"api", "notes"}))
        return {Endpoint::Notes, {}, {"GET", "HEAD", "POST"}, true};
    if (n == 3 && is({"api", "notes"}))
        return {Endpoint::Note, {segments.at(2)}, {"PUT", "DELETE"}, true};
    if (n == 2 && is({"api", "updates"}))
        return {Endpoint::Updates, {}, {"GET", "HEAD"}};
    if (n == 4 && is({"api", "download"}))
        return {Endpoint::DownloadLink, {segments.at(2), segments.at(3)}, {"POST"}};
    if (n == 2 && is({"downloads"}))
        return {Endpoint::DownloadFile, {segments.at(1)}, {"GET", "HEAD"}};
    return {};
}

HttpResponse jsonReply(const QJsonObject& object, int status = 200)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return r;
}

HttpResponse errorReply(int status, const QString& detail)
{
    return HttpServer::jsonError(status, detail);
}

// A create or update body: a JSON object with at least one note field, each of its type.
bool readPatch(const QByteArray& bytes, NotePatch* patch, QString* error)
{
    QJsonObject body;
    if (!parseJsonObject(bytes, &body, error) || !NotePatch::fromJson(body, patch, error))
        return false;
    if (patch->isEmpty()) {
        *error = QStringLiteral("The body holds no note field.");
        return false;
    }
    return true;
}

// A body that is not declared as JSON is refused: a web page may send text/plain across origins
// without asking first, but not application/json.
bool hasJsonContentType(const HttpRequest& request)
{
    const QByteArray type = request.header("Content-Type").split(';').value(0).trimmed();
    return type.compare("application/json", Qt::CaseInsensitive) == 0;
}

bool hasBody(const HttpRequest& request)
{
    return request.header("Content-Length").trimmed().toLongLong() > 0 ||
           !request.header("Transfer-Encoding").isEmpty();
}

// A Host a web page reaches only through a loopback address: a name that resolves to one
// elsewhere (DNS rebinding) is refused.
bool isLoopbackHost(const QByteArray& header)
{
    QByteArray host = header.trimmed().toLower();
    if (host.startsWith('[')) {
        const qsizetype end = host.indexOf(']');
        if (end < 0)
            return false;
        host = host.mid(1, end - 1);
    } else if (host.count(':') == 1) {
        host = host.left(host.indexOf(':'));
    }
    if (host == "localhost" || host.endsWith(".localhost"))
        return true;
    QHostAddress address;
    return address.setAddress(QString::fromLatin1(host)) && address.isLoopback();
}

QString extractBearer(const HttpRequest& request)
{
    const QByteArray header = request.header("Authorization").trimmed();
    const qsizetype space = header.indexOf(' ');
    if (space <= 0 || header.left(space).toLower() != "bearer")
        return {};
    return QString::fromLatin1(header.mid(space + 1).trimmed());
}

HttpResponse noteTooLarge()
{
    return errorReply(413, QStringLiteral("The note would take more than 1 MiB once stored."));
}

// Made once, before the first lookup, so that not even the first answer's timing tells known
// and unknown e-mails apart.
const QByteArray& dummyHash()
{
    static const QByteArray hash = Crypto::hashPassword(Crypto::randomPassword(20).toUtf8());
    return hash;
}

} // namespace

NotesService::NotesService(const DatabaseAddress& database, const ServiceSettings& settings)
    : m_database(database), m_settings(settings)
{
    if (m_settings.downloadPath.isEmpty())
        m_settings.downloadPath = defaultDownloadPath(m_settings.latestVersion);
    m_requests.setMaxThreadCount(kRequestThreads);
    m_anonymous.setMaxThreadCount(kAnonymousThreads);
    m_signIns.setMaxThreadCount(kSignInThreads);
    // Threads stay, and with them their database connections.
    m_requests.setExpiryTimeout(-1);
    m_anonymous.setExpiryTimeout(-1);
    m_signIns.setExpiryTimeout(-1);
}

NotesService::~NotesService()
{
    stop();
}

QString NotesService::defaultDownloadPath(const QString& version)
{
    return QStringLiteral("/downloads/larkpad-notes-%1.tar.gz").arg(version);
}

bool NotesService::isServableName(const QString& name)
{
    static const QRegularExpression kName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._+-]*")));
    return name.size() <= 255 && kName.match(name).hasMatch();
}

quint16 NotesService::listen(const QHostAddress& address, quint16 port, QString* error)
{
    m_loopbackOnly = address.isLoopback();
    HttpServer::Limits limits;
    limits.maxBodyBytes = kMaxBodyBytes;
    // Any local process may send from any 127.x address: a cap per address means nothing
    // there, and would only lock out whoever shares an address with a flood.
    if (m_loopbackOnly)
        limits.connectionsPerPeer = 0;
    m_http = std::make_unique<HttpServer>(
        limits, [this](const HttpRequest& r) { return checkHead(r); },
        [this](const HttpRequest& r, HttpServer::Done done) { dispatch(r, std::move(done)); });
    const quint16 bound = m_http->listen(address, port, error);
    if (bound == 0)
        m_http.reset();
    return bound;
}

void NotesService::stop()
{
    if (!m_http)
        return;
    m_http->quiesce();
    m_signIns.waitForDone();
    m_requests.waitForDone();
    m_anonymous.waitForDone();
    m_http->stop();
    m_http.reset();
}

std::optional<HttpResponse> NotesService::checkHead(const HttpRequest& request) const
{
    if (m_loopbackOnly && request.headerCount("Host") > 0 &&
        !isLoopbackHost(request.header("Host")))
        return errorReply(421, QStringLiteral("This service answers only to a loopback host."));
    const Route route = routeOf(request.path);
    if (route.endpoint == Endpoint::None)
        return errorReply(404, QStringLiteral("Not found."));
    if (!route.methods.contains(request.method)) {
        HttpResponse r = errorReply(405, QStringLiteral("Method not allowed."));
        QByteArrayList allowed = route.methods;
        r.addHeader("Allow", allowed.join(", "));
        return r;
    }
    if (route.takesJson && hasBody(request) && !hasJsonContentType(request))
        return errorReply(415, QStringLiteral("The body must be sent as application/json."));
    return std::nullopt;
}

void NotesService::dispatch(const HttpRequest& request, HttpServer::Done done)
{
    if (routeOf(request.path).endpoint != Endpoint::SignIn) {
        // A token known to be valid gets the reserved workers, up to its share of them.
        const QByteArray token = knownToken(request);
        if (!token.isEmpty()) {
            const std::function<void()> answer = [this, request, done] { done(handle(request)); };
            if (m_shares.claimWorker(token, answer))
                runReserved(token, answer);
            return;
        }
        m_anonymous.start([this, request, done] { done(handle(request)); });
        return;
    }
    // Each client address gets a share of the sign-in slots, so that one client's flood
    // leaves room for everyone else's sign-ins.
    if (!m_shares.claimSignIn(request.peer)) {
        HttpResponse r = errorReply(503, QStringLiteral("Too many sign-ins at once; try again "
                                                        "in a moment."));
        r.addHeader("Retry-After", "1");
        done(r);
        return;
    }
    m_signIns.start([this, request, done] {
        HttpResponse response = handle(request);
        m_shares.releaseSignIn(request.peer);
        done(std::move(response));
    });
}

// Runs one request of the token on a reserved worker, then the next it queued meanwhile.
void NotesService::runReserved(const QByteArray& token, std::function<void()> answer)
{
    m_requests.start([this, token, answer = std::move(answer)] {
        answer();
        if (std::function<void()> next = m_shares.releaseWorker(token))
            runReserved(token, std::move(next));
    });
}

QByteArray NotesService::knownToken(const HttpRequest& request)
{
    const QString token = extractBearer(request);
    if (token.isEmpty())
        return {};
    const QByteArray digest = Crypto::tokenDigest(token.toUtf8());
    return m_shares.isKnownToken(digest) ? digest : QByteArray();
}

HttpResponse NotesService::handle(const HttpRequest& r)
{
    const Route route = routeOf(r.path);
    const bool get = r.method == "GET" || r.method == "HEAD";
    switch (route.endpoint) {
    case Endpoint::SignIn:
        return signIn(r);
    case Endpoint::SignOut: {
        // The token ends here, and with it the connection's place among those with a token.
        HttpResponse response = authorized(r, [&](qint64) { return signOut(r); });
        response.fromAccount = false;
        return response;
    }
    case Endpoint::Me:
        return authorized(r, [&](qint64 user) { return me(user); });
    case Endpoint::Notes:
        return get ? authorized(r, [&](qint64 user) { return listNotes(r, user); })
                   : authorized(r, [&](qint64 user) { return createNote(r, user); });
    case Endpoint::Note:
        return r.method == "PUT"
                   ? authorized(r, [&](qint64 user) { return updateNote(r, user, route.args[0]); })
                   : authorized(r, [&](qint64 user) { return deleteNote(r, user, route.args[0]); });
    case Endpoint::Updates:
        return authorized(r, [&](qint64) { return latestVersion(r); });
    case Endpoint::DownloadLink:
        return authorized(r, [&](qint64) { return downloadLink(route.args[0], route.args[1]); });
    case Endpoint::DownloadFile: // opened in a browser, which holds no token
        return downloadFile(route.args[0]);
    case Endpoint::None:
        break;
    }
    return errorReply(404, QStringLiteral("Not found."));
}

Store* NotesService::store()
{
    if (!m_stores.hasLocalData()) {
        auto* store = new Store;
        m_stores.setLocalData(store);
        if (!store->open(m_database, kBusyTimeoutMs)) {
            std::fprintf(stderr, "database error: %s\n", qPrintable(store->lastError()));
            std::fflush(stderr);
        }
        return store;
    }
    // A database server that went away is asked again at the next request: while it is
    // away, requests are answered 503, and they are served again once it is back.
    Store* s = m_stores.localData();
    if (!s->reconnect()) {
        std::fprintf(stderr, "database error: %s\n", qPrintable(s->lastError()));
        std::fflush(stderr);
    }
    return s;
}

HttpResponse NotesService::storeError()
{
    Store* s = m_stores.hasLocalData() ? m_stores.localData() : nullptr;
    if (s && s->lastErrorLimit() == Store::Limit::Notes)
        return errorReply(403, QStringLiteral("The account holds %1 notes, the most it may; "
                                              "delete some first.")
                                   .arg(Store::kMaxNotesPerAccount));
    if (s && s->lastErrorLimit() == Store::Limit::Bytes)
        return errorReply(403, QStringLiteral("The account's notes would take more than %1 MiB; "
                                              "delete or shorten some first.")
                                   .arg(Store::kMaxBytesPerAccount >> 20));
    if (s && s->lastErrorWasBusy()) {
        // Another writer holds the database: worth a retry, not a failure.
        HttpResponse r =
            errorReply(503, QStringLiteral("The database is busy; try again in a moment."));
        r.addHeader("Retry-After", "1");
        return r;
    }
    std::fprintf(stderr, "database error: %s\n",
                 s ? qPrintable(s->lastError()) : "cannot open the database");
    std::fflush(stderr);
    return errorReply(500, QStringLiteral("Internal error."));
}

template <typename Handler>
HttpResponse NotesService::authorized(const HttpRequest& request, Handler&& handler)
{
    Store* s = store();
    if (!s)
        return storeError();
    const QString token = extractBearer(request);
    const QByteArray digest = token.isEmpty() ? QByteArray() : Crypto::tokenDigest(token.toUtf8());
    qint64 userId = 0;
    if (!token.isEmpty())
        userId = s->userForToken(digest);
    if (userId == 0) {
        if (s->lastErrorWasBusy())
            return storeError();
        if (!token.isEmpty())
            m_shares.forgetToken(digest);
        HttpResponse response = errorReply(
            401, token.isEmpty() ? QStringLiteral("Sign in first: no bearer token was sent.")
                                 : QStringLiteral("The token is not valid; sign in again."));
        response.addHeader("WWW-Authenticate", "Bearer");
        return response;
    }
    m_shares.rememberToken(digest);
    HttpResponse response = handler(userId);
    response.fromAccount = true;
    return response;
}

HttpResponse NotesService::signIn(const HttpRequest& request)
{
    QJsonObject body;
    QString error;
    if (!parseJsonObject(request.body, &body, &error))
        return errorReply(400, error);
    const QJsonValue email = body.value(QStringLiteral("email"));
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (!email.isString() || !password.isString())
        return errorReply(400, QStringLiteral("\"email\" and \"password\" must be strings"));
    // No address is longer; a longer one would only fill the failure records.
    if (email.toString().size() > kMaxEmailLength)
        return errorReply(
            400, QStringLiteral("\"email\" is longer than %1 characters").arg(kMaxEmailLength));
    // Nor does any hold a control character; a NUL could not even be stored on PostgreSQL.
    const QString emailText = email.toString();
    if (std::any_of(emailText.cbegin(), emailText.cend(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        return errorReply(400, QStringLiteral("\"email\" holds a control character"));

    Store* s = store();
    if (!s)
        return storeError();
    // Counted before the password is checked, so that attempts running at once cannot pass
    // the lock between them.
    const QString key = Store::emailKey(email.toString());
    qint64 lockedForMs = 0;
    {
        QMutexLocker writing(&m_writeLock);
        if (!s->countSignInAttempt(key, kMaxFailedSignIns, kLockoutMs, &lockedForMs))
            return storeError();
    }
    if (lockedForMs > 0) {
        const qint64 seconds = (lockedForMs + 999) / 1000;
        HttpResponse response =
            errorReply(429, QStringLiteral("Too many failed sign-ins. Try again in %1 minutes.")
                                .arg((seconds + 59) / 60));
        response.addHeader("Retry-After", QByteArray::number(seconds));
        return response;
    }

    dummyHash();
    Store::Account account;
    QByteArray hash;
    const Store::Result found = s->accountByEmail(email.toString(), &account, &hash);
    if (found == Store::Result::Failed)
        return storeError();
    const QByteArray secret = password.toString().toUtf8();
    bool ok = false;
    if (found == Store::Result::Ok) {
        ok = Crypto::verifyPassword(hash, secret);
    } else {
        // The same work as for a known e-mail, so the answer's timing does not tell either.
        Crypto::verifyPassword(dummyHash(), secret);
    }
    if (!ok)
        return errorReply(401, QLatin1String(kWrongCredentials));
    const QString token = Crypto::newToken();
    const QByteArray digest = Crypto::tokenDigest(token.toLatin1());
    QMutexLocker writing(&m_writeLock);
    switch (s->addToken(digest, account.id, hash, key)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound: // the password was changed while it was checked
        return errorReply(401, QLatin1String(kWrongCredentials));
    default:
        return storeError();
    }
    m_shares.rememberToken(digest);
    return jsonReply({{QStringLiteral("token"), token}});
}

HttpResponse NotesService::me(qint64 userId)
{
    Store::Account account;
    if (store()->accountById(userId, &account) != Store::Result::Ok)
        return storeError();
    return jsonReply({
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("name"), account.name},
                                             {QStringLiteral("email"), account.email}}},
        {QStringLiteral("plan_label"), account.planLabel},
        {QStringLiteral("tesselo"), QJsonObject{{QStringLiteral("included"), account.tesselo}}},
    });
}

HttpResponse NotesService::listNotes(const HttpRequest& request, qint64 userId)
{
    const QUrlQuery query(QString::fromUtf8(request.query));
    const QString archived = query.queryItemValue(QStringLiteral("archived"));
    if (query.hasQueryItem(QStringLiteral("archived")) && archived != QLatin1String("true") &&
        archived != QLatin1String("false"))
        return errorReply(400, QStringLiteral("\"archived\" must be true or false"));
    // The tag is read before the notes: a change in between makes it older than the answer,
    // which costs the client one more full list, never a stale one.
    QByteArray tag;
    if (!listTag(userId, archived == QLatin1String("true"), &tag))
        return storeError();
    if (ifNoneMatchHits(request, tag))
        return notModified(tag);
    HttpResponse response = listAnswer(userId, archived == QLatin1String("true"));
    if (response.status == 200)
        response.addHeader("ETag", tag);
    return response;
}

// The list written straight into the answer's one buffer, after its share of the answer
// budget is taken: a large list waiting for a slow reader counts against the memory bound.
HttpResponse NotesService::listAnswer(qint64 userId, bool archived)
{
    Store::Usage usage;
    if (!store()->usage(userId, &usage))
        return storeError();
    // Stored bytes, escapes aside, plus each note's keys.
    const qint64 estimate = usage.bytes + usage.notes * 256 + 64;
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

HttpResponse NotesService::createNote(const HttpRequest& request, qint64 userId)
{
    NotePatch patch;
    QString error;
    if (!readPatch(request.body, &patch, &error))
        return errorReply(400, error);
    Note note;
    patch.applyTo(note);
    if (note.storedBytes() > Note::kMaxStoredBytes)
        return noteTooLarge();
    QMutexLocker writing(&m_writeLock);
    if (store()->insertNote(userId, &note) != Store::Result::Ok)
        return storeError();
    return jsonReply(note.toJson(), 201);
}

HttpResponse NotesService::updateNote(const HttpRequest& request, qint64 userId, const QString& id)
{
    NotePatch patch;
    QString error;
    if (!readPatch(request.body, &patch, &error))
        return errorReply(400, error);
    const IfMatch condition = readIfMatch(request);
    if (condition.malformed)
        return badIfMatch();
    Note note;
    // The read and the write of the change as one step against other writers here.
    QMutexLocker writing(&m_writeLock);
    // The write is guarded by the revision read, against a writer in another process
    // meanwhile. Without If-Match that writer's change is read again and the patch applied to
    // it, so that the keys the patch leaves out are never put back as they were.
    for (int attempt = 0;; ++attempt) {
        if (std::optional<HttpResponse> refused = readForChange(userId, id, condition, &note))
            return *refused;
        const qint64 readRev = note.rev;
        patch.applyTo(note);
        if (note.storedBytes() > Note::kMaxStoredBytes)
            return noteTooLarge();
        switch (store()->updateNote(userId, &note, readRev)) {
        case Store::Result::Ok:
            return jsonReply(note.toJson());
        case Store::Result::NotFound:
            return errorReply(404, QStringLiteral("No such note."));
        case Store::Result::Conflict:
            if (condition.present)
                return changedElsewhere(userId, id);
            if (attempt < kMaxRereads)
                continue;
            {
                HttpResponse r = errorReply(
                    503, QStringLiteral("The note is being changed elsewhere; try again."));
                r.addHeader("Retry-After", "1");
                return r;
            }
        default:
            return storeError();
        }
    }
}

// Reads the note a change is about: the answer instead of the change when there is no such
// note, it cannot be read, or its revision is not the one the condition names.
std::optional<HttpResponse> NotesService::readForChange(qint64 userId, const QString& id,
                                                        const IfMatch& condition, Note* note)
{
    switch (store()->note(userId, id, note)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound:
        return errorReply(404, QStringLiteral("No such note."));
    default:
        return storeError();
    }
    if (!condition.holds(note->rev))
        return changedElsewhere(*note);
    return std::nullopt;
}

HttpResponse NotesService::signOut(const HttpRequest& request)
{
    // Only the token that asks: the account's other clients stay signed in.
    QMutexLocker writing(&m_writeLock);
    const QByteArray digest = Crypto::tokenDigest(extractBearer(request).toUtf8());
    if (!store()->revokeToken(digest))
        return storeError();
    m_shares.forgetToken(digest);
    HttpResponse r;
    r.status = 204;
    return r;
}

HttpResponse NotesService::deleteNote(const HttpRequest& request, qint64 userId, const QString& id)
{
    const IfMatch condition = readIfMatch(request);
    if (condition.malformed)
        return badIfMatch();
    QMutexLocker writing(&m_writeLock);
    qint64 expectedRev = 0;
    if (condition.present) {
        Note note;
        if (std::optional<HttpResponse> refused = readForChange(userId, id, condition, &note))
            return *refused;
        expectedRev = note.rev;
    }
    switch (store()->deleteNote(userId, id, expectedRev)) {
    case Store::Result::Ok: {
        HttpResponse r;
        r.status = 204;
        return r;
    }
    case Store::Result::NotFound:
        return errorReply(404, QStringLiteral("No such note."));
    case Store::Result::Conflict:
        return changedElsewhere(userId, id);
    default:
        return storeError();
    }
}

bool NotesService::listTag(qint64 userId, bool archived, QByteArray* tag)
{
    QByteArray state;
    if (!store()->listState(userId, archived, &state))
        return false;
    *tag = listEntityTag(state);
    return true;
}

HttpResponse NotesService::notModified(const QByteArray& tag)
{
    HttpResponse r;
    r.status = 304;
    r.addHeader("ETag", tag);
    return r;
}

HttpResponse NotesService::badIfMatch()
{
    return errorReply(400, QStringLiteral("If-Match must name the note's revision in quotes, "
                                          "such as \"7\"."));
}

HttpResponse NotesService::changedElsewhere(const Note& current)
{
    return jsonReply(
        {{QStringLiteral("detail"), QStringLiteral("This note was changed elsewhere.")},
         {QStringLiteral("note"), current.toJson()}},
        412);
}

HttpResponse NotesService::changedElsewhere(qint64 userId, const QString& id)
{
    Note current;
    switch (store()->note(userId, id, &current)) {
    case Store::Result::Ok:
        return changedElsewhere(current);
    case Store::Result::NotFound:
        return errorReply(404, QStringLiteral("No such note."));
    default:
        return storeError();
    }
}

HttpResponse NotesService::latestVersion(const HttpRequest& request)
{
    const QUrlQuery query(QString::fromUtf8(request.query));
    if (!query.hasQueryItem(QStringLiteral("client")) || !query.hasQueryItem(QStringLiteral("app")))
        return errorReply(400, QStringLiteral("\"client\" and \"app\" are needed"));
    if (query.queryItemValue(QStringLiteral("client")) != QLatin1String("qt") ||
        query.queryItemValue(QStringLiteral("app")) != QLatin1String("notes"))
        return errorReply(404, QStringLiteral("No such app."));
    return jsonReply({{QStringLiteral("version"), m_settings.latestVersion}});
}

HttpResponse NotesService::downloadLink(const QString& client, const QString& app)
{
    if (client != QLatin1String("qt") || app != QLatin1String("notes"))
        return errorReply(404, QStringLiteral("No such app."));
    return jsonReply({{QStringLiteral("url"), m_settings.downloadPath}});
}

HttpResponse NotesService::downloadFile(const QString& name)
{
    const HttpResponse missing = errorReply(404, QStringLiteral("No such file."));
    if (m_settings.downloadsDir.isEmpty() || !isServableName(name))
        return missing;
    // Also refuses a link inside the directory that leads out of it.
    const QString dir = QFileInfo(m_settings.downloadsDir).canonicalFilePath();
    const QFileInfo file(QDir(dir).filePath(name));
    const QString path = file.canonicalFilePath();
    if (dir.isEmpty() || path.isEmpty() || !path.startsWith(dir + QLatin1Char('/')))
        return missing;
    // Streamed from the file: never read whole into memory. Opened without waiting (a FIFO
    // would wait for a writer), then taken only if it is a regular file.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return missing;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return missing;
    }
    HttpResponse response;
    response.contentType = "application/octet-stream";
    response.addHeader("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + '"');
    response.fileDescriptor = fd;
    response.fileSize = info.st_size;
    return response;
}
