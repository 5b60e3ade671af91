// The notes service's front: routes, where each request runs, authorization and the answers
// held for later. The endpoints are in accountrequests, noterequests, listrequests and
// downloadrequests; the database and its errors in servicestore.
#include "api/notesservice.h"

#include "api/changefeed.h"
#include "api/crypto.h"
#include "api/replies.h"
#include "store/changewatch.h"
#include "store/sqlconnection.h"
#include "store/store.h"

#include <QDateTime>

namespace {

enum class Endpoint {
    None,
    SignIn,
    SignOut,
    Me,
    Notes,
    Changes,
    Note,
    Updates,
    DownloadLink,
    DownloadFile
};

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
    if (n == 3 && is({"api", "notes", "changes"}))
        return {Endpoint::Changes, {}, {"GET", "HEAD"}};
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

quint16 NotesService::listen(const QHostAddress& address, quint16 port, QString* error)
{
    m_loopbackOnly = address.isLoopback();
    HttpServer::Limits limits;
    limits.maxBodyBytes = kMaxBodyBytes;
    // Any local process may send from any 127.x address: a cap per address means nothing
    // there, and would only lock out whoever shares an address with a flood.
    if (m_loopbackOnly)
        limits.connectionsPerPeer = 0;
    limits.connections = m_settings.maxConnections;
    m_http = std::make_unique<HttpServer>(
        limits, [this](HttpRequest& r) { return checkHead(r); },
        [this](const HttpRequest& r, HttpServer::Done done) { dispatch(r, std::move(done)); });
    m_feed = std::make_unique<ChangeFeed>(
        m_http.get(), [this] { return store(); }, [this] { return storeError(); },
        [this](const QByteArray& digest) { m_shares.forgetToken(digest); });
    m_watch = std::make_unique<ChangeWatch>(
        m_database, ChangeFeed::kKeepTombstonesMs,
        [this](qint64 account) { m_feed->changed(account); }, [this] { m_feed->changedAll(); },
        [this] { return m_feed->held() > 0; });
    const quint16 bound = m_http->listen(address, port, error);
    if (bound == 0) {
        m_watch.reset();
        m_feed.reset();
        m_http.reset();
    }
    return bound;
}

void NotesService::stop()
{
    if (!m_http)
        return;
    m_http->quiesce();
    // Requests in progress finish, but none waits longer for a database server that hangs.
    SqlConnection::endWaitsBy(QDateTime::currentMSecsSinceEpoch() + kStopWaitMs);
    // Held feeds are answered at once, and those still arriving are not held.
    m_feed->closeAll();
    m_signIns.waitForDone();
    m_requests.waitForDone();
    m_anonymous.waitForDone();
    m_feed->waitForChecks();
    m_watch.reset();
    // The answers given at shutdown go out before the connections close.
    m_http->waitAnswered(1000);
    m_http->stop();
    m_feed.reset();
    m_http.reset();
}

std::optional<HttpResponse> NotesService::checkHead(HttpRequest& request)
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
    // Whose request this is, as far as known without the database: an account runs only its
    // share of the reserved workers.
    if (route.endpoint != Endpoint::SignIn)
        request.account = knownAccount(request);
    return std::nullopt;
}

void NotesService::dispatch(const HttpRequest& request, HttpServer::Done done)
{
    if (routeOf(request.path).endpoint != Endpoint::SignIn) {
        // A token known to be valid gets the reserved workers, up to its account's share of
        // them (the head check found the account).
        if (request.account != 0) {
            const std::function<void()> answer = [this, request, done] { respond(request, done); };
            switch (m_shares.claimWorker(request.account, answer)) {
            case RequestShares::Claim::Run:
                runReserved(request.account, answer);
                break;
            case RequestShares::Claim::Queued:
                break;
            case RequestShares::Claim::Refused: {
                // Its connection too: an account's requests waiting on a share may not hold
                // the connections others need.
                HttpResponse r = errorReply(503, QStringLiteral("This account has too many "
                                                                "requests under way; try again "
                                                                "shortly."));
                r.addHeader("Retry-After", "1");
                r.addHeader("Connection", "close");
                done(r);
                break;
            }
            }
            return;
        }
        m_anonymous.start([this, request, done] { respond(request, done); });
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

void NotesService::respond(const HttpRequest& request, const HttpServer::Done& done)
{
    if (routeOf(request.path).endpoint != Endpoint::Changes) {
        done(handle(request));
        return;
    }
    const QByteArray digest = Crypto::tokenDigest(extractBearer(request).toUtf8());
    HttpResponse response = authorized(
        request, [&](qint64 user) { return m_feed->open(request, user, digest, done); });
    if (response.status != 0) // 0: held, answered later through done
        done(std::move(response));
}

// Runs one request of the account on a reserved worker, then the next it queued meanwhile.
void NotesService::runReserved(qint64 account, std::function<void()> answer)
{
    m_requests.start([this, account, answer = std::move(answer)] {
        answer();
        if (std::function<void()> next = m_shares.releaseWorker(account))
            runReserved(account, std::move(next));
    });
}

qint64 NotesService::knownAccount(const HttpRequest& request)
{
    const QString token = extractBearer(request);
    if (token.isEmpty())
        return 0;
    return m_shares.accountOf(Crypto::tokenDigest(token.toUtf8()));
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
        response.account = 0;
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
    case Endpoint::Changes: // answered by respond(), which may hold it
        break;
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

template <typename Handler>
HttpResponse NotesService::authorized(const HttpRequest& request, Handler&& handler)
{
    Store* s = store();
    if (!s)
        return storeError();
    const QString token = extractBearer(request);
    const QByteArray digest = token.isEmpty() ? QByteArray() : Crypto::tokenDigest(token.toUtf8());
    qint64 userId = 0;
    // Only a definite "no such token" signs the client out: a database that cannot say now
    // (a time-out, a lock, a server away) is asked again later.
    if (!token.isEmpty() && s->userForToken(digest, &userId) == Store::Result::Failed)
        return storeUnavailable(s);
    if (userId == 0) {
        if (!token.isEmpty())
            m_shares.forgetToken(digest);
        HttpResponse response = errorReply(
            401, token.isEmpty() ? QStringLiteral("Sign in first: no bearer token was sent.")
                                 : QStringLiteral("The token is not valid; sign in again."));
        response.addHeader("WWW-Authenticate", "Bearer");
        return response;
    }
    m_shares.rememberToken(digest, userId);
    HttpResponse response = handler(userId);
    response.account = userId;
    return response;
}
