/*
 * Serves the notes HTTP API. addRoutes binds each path and method to a lambda that passes through
 * serve, which refuses oversized or non-JSON bodies and logs one line per request. For most routes
 * it then passes through authorized, which turns the bearer token into a user id by looking up the
 * token's digest in the store, before the handler runs. Handlers read and write through m_store
 * and answer JSON, with every error shaped as {"detail": text}. listen puts a GuardedTcpServer in
 * front of the QHttpServer, and signIn keeps per-e-mail failure counts and a lockout in the store.
 */
#include "notesservice.h"

#include "crypto.h"
#include "guardedtcpserver.h"
#include "note.h"
#include "store.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtHttpServer/QHttpServer>
#include <QtHttpServer/QHttpServerRequest>

#include <cstdio>

namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponse::StatusCode;

// The same text for an unknown e-mail and for a wrong password, so the answer does not tell which
// one it was.
const char kWrongCredentials[] = "Wrong e-mail or password.";

QHttpServerResponse jsonReply(const QJsonObject& object, Status status = Status::Ok)
{
    return QHttpServerResponse(object, status);
}

// Every error body has the same shape, a single "detail" string.
QHttpServerResponse errorReply(Status status, const QString& detail)
{
    return QHttpServerResponse(QJsonObject{{QStringLiteral("detail"), detail}}, status);
}

// A create or update body: a JSON object with at least one note field, each of its type.
bool readPatch(const QByteArray& bytes, NotePatch* patch, QString* error)
{
    QJsonObject body;
    // Malformed JSON and wrongly typed fields both yield a message for a 400. An object with only
    // unknown keys, e.g. {"foo":1}, parses fine but is refused as empty.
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
bool hasJsonContentType(const QHttpServerRequest& request)
{
    // Parameters after ';' are dropped and case is ignored, so "Application/JSON; charset=utf-8"
    // passes. A missing header gives an empty type, which fails.
    const QByteArray type = request.value("Content-Type").split(';').value(0).trimmed();
    return type.compare("application/json", Qt::CaseInsensitive) == 0;
}

QHttpServerResponse wrongContentType()
{
    return errorReply(Status::UnsupportedMediaType,
                      QStringLiteral("The body must be sent as application/json."));
}

QHttpServerResponse noteTooLarge()
{
    return errorReply(Status::PayloadTooLarge,
                      QStringLiteral("The note would take more than 1 MiB once stored."));
}

// Keeps a log line on one line whatever a client sent.
QByteArray printable(const QByteArray& text)
{
    // Capped at 300 bytes. Bytes at or below space and from 0x7f up become '?'; high bytes fall
    // under one test or the other whether char is signed or not. A client's spaces or line breaks
    // therefore cannot split the log fields.
    QByteArray out = text.left(300);
    for (char& c : out) {
        if (c < 0x21 || c > 0x7e)
            c = '?';
    }
    return out;
}

void writeLogLine(const QByteArray& method, const QByteArray& target, int status, double elapsedMs)
{
    const QByteArray when = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
    std::fprintf(stderr, "%s %s %s %d %.1fms\n", when.constData(), printable(method).constData(),
                 printable(target).constData(), status, elapsedMs);
    std::fflush(stderr);
}

// Method and path with query; the body and headers (which carry passwords and tokens) are
// never logged.
void logRequest(const QHttpServerRequest& request, int status, const QElapsedTimer& timer)
{
    // Gives the enum key, e.g. "Post", upper-cased below to "POST". A value with no single key
    // gives null, logged as "UNKNOWN".
    const char* key =
        QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(request.method()));
    // FullyEncoded keeps spaces and other bytes percent-encoded in the logged target.
    QByteArray target = request.url().path(QUrl::FullyEncoded).toUtf8();
    if (request.url().hasQuery())
        target += '?' + request.url().query(QUrl::FullyEncoded).toUtf8();
    writeLogLine(QByteArray(key ? key : "UNKNOWN").toUpper(), target, status,
                 double(timer.nsecsElapsed()) / 1e6);
}

QString extractBearer(const QHttpServerRequest& request)
{
    const QByteArray header = request.value("Authorization").trimmed();
    // "Bearer abc" gives "abc", and the scheme is matched in any case. A header with no space,
    // such as "Bearer" alone, or any other scheme gives an empty string, which authorized reads as
    // no token.
    const int space = header.indexOf(' ');
    if (space <= 0 || header.left(space).toLower() != "bearer")
        return {};
    return QString::fromLatin1(header.mid(space + 1).trimmed());
}

} // namespace

NotesService::NotesService(Store* store, const ServiceSettings& settings, QObject* parent)
    : QObject(parent), m_store(store), m_settings(settings), m_http(new QHttpServer(this))
{
    // Without --download-path the link follows the latest version.
    if (m_settings.downloadPath.isEmpty())
        m_settings.downloadPath = defaultDownloadPath(m_settings.latestVersion);
    addRoutes();
}

QString NotesService::defaultDownloadPath(const QString& version)
{
    return QStringLiteral("/downloads/larkpad-notes-%1.tar.gz").arg(version);
}

bool NotesService::isServableName(const QString& name)
{
    // The name must start with a letter or digit and hold no slash, so ".", "..", hidden files and
    // paths are all refused. At most 255 characters.
    static const QRegularExpression kName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._+-]*")));
    return name.size() <= 255 && kName.match(name).hasMatch();
}

quint16 NotesService::listen(const QHostAddress& address, quint16 port, QString* error)
{
    // Headers and framing get a little room above the body limit.
    auto* tcp = new GuardedTcpServer(kMaxBodyBytes + 64 * 1024, this);
    // The guard answers oversized requests before QHttpServer sees them, so serve never logs them;
    // this lambda logs them as 413 instead. Splitting the request line at spaces gives the method,
    // then the target.
    connect(tcp, &GuardedTcpServer::refused, this,
            [](const QByteArray& requestLine, qint64 elapsedMs) {
                const QList<QByteArray> parts = requestLine.split(' ');
                writeLogLine(parts.value(0), parts.value(1), 413, double(elapsedMs));
            });
    // On failure the server is deleted at once and nothing is bound; 0 tells the caller.
    if (!tcp->listen(address, port)) {
        *error = tcp->errorString();
        delete tcp;
        return 0;
    }
    m_http->bind(tcp);
    tcp->watchAfterHttpServer();
    // The actual port, which is the chosen free port when 0 was asked for.
    return tcp->serverPort();
}

template <typename Handler>
QHttpServerResponse NotesService::serve(const QHttpServerRequest& request, Handler&& handler)
{
    QElapsedTimer timer;
    timer.start();
    // Checks run in order: size first, then content type, and the handler only if both pass. GET,
    // DELETE and empty bodies skip the type check. The timer starts first, so the logged time
    // includes the handler's work.
    QHttpServerResponse response =
        request.body().size() > kMaxBodyBytes
            ? errorReply(Status::PayloadTooLarge,
                         QStringLiteral("The request body is larger than 1 MiB."))
        : request.method() != Method::Get && request.method() != Method::Delete &&
                !request.body().isEmpty() && !hasJsonContentType(request)
            ? wrongContentType()
            : handler();
    // Each routed request logs exactly one line, refusals included.
    logRequest(request, int(response.statusCode()), timer);
    return response;
}

template <typename Handler>
QHttpServerResponse NotesService::authorized(const QHttpServerRequest& request, Handler&& handler)
{
    const QString token = extractBearer(request);
    qint64 userId = 0;
    // Only the token's digest is looked up. An empty or unknown token leaves userId at 0, which
    // means not signed in.
    if (!token.isEmpty())
        userId = m_store->userForToken(Crypto::tokenDigest(token.toUtf8()));
    if (userId == 0) {
        QHttpServerResponse response =
            errorReply(Status::Unauthorized,
                       token.isEmpty() ? QStringLiteral("Sign in first: no bearer token was sent.")
                                       : QStringLiteral("The token is not valid; sign in again."));
        // A 401 carries the scheme the client should use.
        response.addHeader("WWW-Authenticate", "Bearer");
        return response;
    }
    return handler(userId);
}

void NotesService::addRoutes()
{
    // Each route goes through serve. All but sign-in and /downloads/ also go through authorized.
    // The inner lambdas capture r by reference; they run before the outer lambda returns.
    m_http->route("/api/auth/native-login", Method::Post, [this](const QHttpServerRequest& r) {
        return serve(r, [&] { return signIn(r); });
    });
    m_http->route("/api/me", Method::Get, [this](const QHttpServerRequest& r) {
        return serve(r, [&] { return authorized(r, [&](qint64 user) { return me(user); }); });
    });
    m_http->route("/api/notes", Method::Get, [this](const QHttpServerRequest& r) {
        return serve(
            r, [&] { return authorized(r, [&](qint64 user) { return listNotes(r, user); }); });
    });
    m_http->route("/api/notes", Method::Post, [this](const QHttpServerRequest& r) {
        return serve(
            r, [&] { return authorized(r, [&](qint64 user) { return createNote(r, user); }); });
    });
    m_http->route(
        "/api/notes/<arg>", Method::Put, [this](const QString& id, const QHttpServerRequest& r) {
            return serve(r, [&] {
                return authorized(r, [&](qint64 user) { return updateNote(r, user, id); });
            });
        });
    m_http->route("/api/notes/<arg>", Method::Delete,
                  [this](const QString& id, const QHttpServerRequest& r) {
                      return serve(r, [&] {
                          return authorized(r, [&](qint64 user) { return deleteNote(user, id); });
                      });
                  });
    m_http->route("/api/updates", Method::Get, [this](const QHttpServerRequest& r) {
        // Updates and download links need a valid token, but not the user's id.
        return serve(r, [&] { return authorized(r, [&](qint64) { return latestVersion(r); }); });
    });
    m_http->route("/api/download/<arg>/<arg>", Method::Post,
                  [this](const QString& client, const QString& app, const QHttpServerRequest& r) {
                      return serve(r, [&] {
                          return authorized(r, [&](qint64) { return downloadLink(client, app); });
                      });
                  });
    // Opened in a browser, which holds no token.
    m_http->route("/downloads/<arg>", Method::Get,
                  [this](const QString& name, const QHttpServerRequest& r) {
                      return serve(r, [&] { return downloadFile(name); });
                  });
    // Unrouted requests skip serve, so they are not size- or type-checked, but each is still
    // logged as a 404.
    m_http->setMissingHandler(
        [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            QElapsedTimer timer;
            timer.start();
            const QHttpServerResponse response =
                errorReply(Status::NotFound, QStringLiteral("Not found."));
            logRequest(request, int(response.statusCode()), timer);
            response.write(std::move(responder));
        });
}

QHttpServerResponse NotesService::internalError()
{
    // The database error goes only to standard error. The client gets a generic 500.
    std::fprintf(stderr, "database error: %s\n", qPrintable(m_store->lastError()));
    std::fflush(stderr);
    return errorReply(Status::InternalServerError, QStringLiteral("Internal error."));
}

const QByteArray& NotesService::dummyHash()
{
    // Made from a random password on first use and kept for every later sign-in.
    if (m_dummyHash.isEmpty())
        m_dummyHash = Crypto::hashPassword(Crypto::randomPassword(20).toUtf8());
    return m_dummyHash;
}

QHttpServerResponse NotesService::signIn(const QHttpServerRequest& request)
{
    QJsonObject body;
    QString error;
    if (!parseJsonObject(request.body(), &body, &error))
        return errorReply(Status::BadRequest, error);
    const QJsonValue email = body.value(QStringLiteral("email"));
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (!email.isString() || !password.isString())
        return errorReply(Status::BadRequest,
                          QStringLiteral("\"email\" and \"password\" must be strings"));
    // No address is longer; a longer one would only fill the failure records.
    if (email.toString().size() > kMaxEmailLength)
        return errorReply(
            Status::BadRequest,
            QStringLiteral("\"email\" is longer than %1 characters").arg(kMaxEmailLength));

    // Failures are counted under Store::emailKey of the address, not the raw text.
    const QString key = Store::emailKey(email.toString());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Store::SignInFailures failures = m_store->signInFailures(key);
    if (failures.lockedUntilMs > now) {
        // Both values round up. With 61000 ms left, seconds is 61 and the message says 2 minutes;
        // Retry-After carries the 61.
        const qint64 seconds = (failures.lockedUntilMs - now + 999) / 1000;
        QHttpServerResponse response =
            errorReply(Status::TooManyRequests,
                       QStringLiteral("Too many failed sign-ins. Try again in %1 minutes.")
                           .arg((seconds + 59) / 60));
        response.addHeader("Retry-After", QByteArray::number(seconds));
        return response;
    }
    // A lock time in the past means the lock has run out, so the count restarts at zero.
    if (failures.lockedUntilMs != 0)
        failures = {}; // the lock has run out

    // Made before the first lookup, so that not even the first answer's timing tells known
    // and unknown e-mails apart.
    dummyHash();
    Store::Account account;
    QByteArray hash;
    const Store::Result found = m_store->accountByEmail(email.toString(), &account, &hash);
    // A store failure answers 500 before any password is checked.
    if (found == Store::Result::Failed)
        return internalError();
    const QByteArray secret = password.toString().toUtf8();
    bool ok = false;
    if (found == Store::Result::Ok) {
        ok = Crypto::verifyPassword(hash, secret);
    } else {
        // The same work as for a known e-mail, so the answer's timing does not tell either.
        Crypto::verifyPassword(dummyHash(), secret);
    }
    if (!ok) {
        // Failures are recorded for unknown e-mails too. When the count reaches kMaxFailedSignIns,
        // it resets to 0 and a lock of kLockoutMs starts from now.
        if (++failures.count >= kMaxFailedSignIns)
            failures = {0, now + kLockoutMs};
        if (!m_store->setSignInFailures(key, failures))
            return internalError();
        return errorReply(Status::Unauthorized, QLatin1String(kWrongCredentials));
    }
    // A successful sign-in clears the record.
    if (!m_store->setSignInFailures(key, {}))
        return internalError();
    const QString token = Crypto::newToken();
    // Only the digest is stored. The plain token is in this answer alone.
    if (!m_store->addToken(Crypto::tokenDigest(token.toLatin1()), account.id))
        return internalError();
    return jsonReply({{QStringLiteral("token"), token}});
}

QHttpServerResponse NotesService::me(qint64 userId)
{
    Store::Account account;
    // Any result but Ok becomes a 500, a missing account included.
    if (m_store->accountById(userId, &account) != Store::Result::Ok)
        return internalError();
    return jsonReply({
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("name"), account.name},
                                             {QStringLiteral("email"), account.email}}},
        {QStringLiteral("plan_label"), account.planLabel},
        {QStringLiteral("tesselo"), QJsonObject{{QStringLiteral("included"), account.tesselo}}},
    });
}

QHttpServerResponse NotesService::listNotes(const QHttpServerRequest& request, qint64 userId)
{
    const QUrlQuery query = request.query();
    const QString archived = query.queryItemValue(QStringLiteral("archived"));
    // Without "archived" only unarchived notes are listed, and "true" lists archived ones. Any
    // other value, e.g. "1", is a 400.
    if (query.hasQueryItem(QStringLiteral("archived")) && archived != QLatin1String("true") &&
        archived != QLatin1String("false"))
        return errorReply(Status::BadRequest, QStringLiteral("\"archived\" must be true or false"));
    QList<Note> notes;
    if (!m_store->notes(userId, archived == QLatin1String("true"), &notes))
        return internalError();
    QJsonArray array;
    for (const Note& note : std::as_const(notes))
        array.append(note.toJson());
    return jsonReply({{QStringLiteral("notes"), array}});
}

QHttpServerResponse NotesService::createNote(const QHttpServerRequest& request, qint64 userId)
{
    NotePatch patch;
    QString error;
    if (!readPatch(request.body(), &patch, &error))
        return errorReply(Status::BadRequest, error);
    Note note;
    // Fields missing from the body keep Note's defaults.
    patch.applyTo(note);
    // Checked before anything is written. The JSON answer is built after insertNote, which gets
    // the note by pointer.
    if (note.storedBytes() > Note::kMaxStoredBytes)
        return noteTooLarge();
    if (m_store->insertNote(userId, &note) != Store::Result::Ok)
        return internalError();
    return jsonReply(note.toJson(), Status::Created);
}

QHttpServerResponse NotesService::updateNote(const QHttpServerRequest& request, qint64 userId,
                                             const QString& id)
{
    NotePatch patch;
    QString error;
    if (!readPatch(request.body(), &patch, &error))
        return errorReply(Status::BadRequest, error);
    Note note;
    // The stored note is read first, so fields the body leaves unset keep their stored values.
    switch (m_store->note(userId, id, &note)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound:
        return errorReply(Status::NotFound, QStringLiteral("No such note."));
    default:
        return internalError();
    }
    patch.applyTo(note);
    if (note.storedBytes() > Note::kMaxStoredBytes)
        return noteTooLarge();
    // NotFound is handled again here, for a note that no longer exists by the time of the write.
    switch (m_store->updateNote(userId, &note)) {
    case Store::Result::Ok:
        return jsonReply(note.toJson());
    case Store::Result::NotFound:
        return errorReply(Status::NotFound, QStringLiteral("No such note."));
    default:
        return internalError();
    }
}

QHttpServerResponse NotesService::deleteNote(qint64 userId, const QString& id)
{
    switch (m_store->deleteNote(userId, id)) {
    case Store::Result::Ok:
        // 204 carries no body.
        return QHttpServerResponse(Status::NoContent);
    case Store::Result::NotFound:
        return errorReply(Status::NotFound, QStringLiteral("No such note."));
    default:
        return internalError();
    }
}

QHttpServerResponse NotesService::latestVersion(const QHttpServerRequest& request)
{
    const QUrlQuery query = request.query();
    // A missing key is a 400. Values other than "qt" and "notes" are a 404.
    if (!query.hasQueryItem(QStringLiteral("client")) || !query.hasQueryItem(QStringLiteral("app")))
        return errorReply(Status::BadRequest, QStringLiteral("\"client\" and \"app\" are needed"));
    if (query.queryItemValue(QStringLiteral("client")) != QLatin1String("qt") ||
        query.queryItemValue(QStringLiteral("app")) != QLatin1String("notes"))
        return errorReply(Status::NotFound, QStringLiteral("No such app."));
    return jsonReply({{QStringLiteral("version"), m_settings.latestVersion}});
}

QHttpServerResponse NotesService::downloadLink(const QString& client, const QString& app)
{
    if (client != QLatin1String("qt") || app != QLatin1String("notes"))
        return errorReply(Status::NotFound, QStringLiteral("No such app."));
    return jsonReply({{QStringLiteral("url"), m_settings.downloadPath}});
}

QHttpServerResponse NotesService::downloadFile(const QString& name)
{
    // An empty downloadsDir means no files are served. Bad names get the same 404 as missing
    // files.
    if (m_settings.downloadsDir.isEmpty() || !isServableName(name))
        return errorReply(Status::NotFound, QStringLiteral("No such file."));
    // Also refuses a link inside the directory that leads out of it.
    const QString dir = QFileInfo(m_settings.downloadsDir).canonicalFilePath();
    const QFileInfo file(QDir(dir).filePath(name));
    const QString path = file.canonicalFilePath();
    // Canonical paths resolve links and "..", and are empty for a missing file. The trailing '/'
    // keeps "/srv/dl-other" from matching the directory "/srv/dl".
    if (dir.isEmpty() || path.isEmpty() || !path.startsWith(dir + QLatin1Char('/')) ||
        !QFileInfo(path).isFile())
        return errorReply(Status::NotFound, QStringLiteral("No such file."));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return errorReply(Status::NotFound, QStringLiteral("No such file."));
    // The whole file is read into memory for the answer.
    QHttpServerResponse response("application/octet-stream", f.readAll());
    // isServableName allows only letters, digits and "._+-", so the name can sit inside the quotes
    // unescaped.
    response.addHeader("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + '"');
    return response;
}
