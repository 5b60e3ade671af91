// larkpad-service: the notes service for one machine, and its account commands.

#include "api/crypto.h"
#include "store/databaseaddress.h"
#include "demo.h"
#include "api/notesservice.h"
#include "store/store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Printed after every usage error and for help. With port 0 the port is known only once bound, so
// the "listening on HOST:PORT" line that serve prints is the one place the chosen port is
// reported.
const char kUsage[] =
    "Usage:\n"
    "  larkpad-service serve --db DB [--listen HOST:PORT] [--latest-version V]\n"
    "                        [--downloads DIR] [--download-path /downloads/NAME]\n"
    "                        [--statement-timeout MS] [--max-connections N]\n"
    "  larkpad-service add-user --db DB --email E --name N [--plan P] [--tesselo]\n"
    "      (reads the password from standard input)\n"
    "  larkpad-service make-demo --db DB [--password-stdin]\n"
    "  larkpad-service revoke --db DB --email E\n"
    "      (signs the account out everywhere)\n"
    "  larkpad-service --version\n"
    "\n"
    "DB is a SQLite file, or postgresql://USER@HOST:PORT/DBNAME for a PostgreSQL database\n"
    "(its password from PGPASSFILE, ~/.pgpass or PGPASSWORD, never on the command line).\n"
    "serve listens on 127.0.0.1:8000 unless --listen says otherwise; port 0 picks a free port.\n"
    "It prints \"listening on HOST:PORT\" on standard output once it accepts requests.\n";

// Checked by readPassword for add-user, and for make-demo with --password-stdin. Counted in UTF-16
// code units of the decoded text, not in bytes.
const int kMinPasswordLength = 8;

// Exit status 2 marks a wrong command line, apart from 1 for a failure after the command line was
// accepted. The message goes to standard error, followed by the whole usage text.
int usageError(const QString& message)
{
    std::fprintf(stderr, "larkpad-service: %s\n\n%s", qPrintable(message), kUsage);
    return 2;
}

// Exit status 1 for a failure after the options were accepted: the database, hashing, password
// input or listening.
int failure(const QString& message)
{
    std::fprintf(stderr, "larkpad-service: %s\n", qPrintable(message));
    return 1;
}

// An option that takes a value, with an empty description because the usage text is written by
// hand.
QCommandLineOption valueOption(const char* name, const char* valueName)
{
    return QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(valueName));
}

// Parses args (after the command) against options; no positional arguments are accepted.
bool parseOptions(QCommandLineParser& parser, const QStringList& args,
                  const QList<QCommandLineOption>& options, QString* error)
{
    // With this mode "-db x" reads like "--db x", not like the single letters d and b.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options);
    // parse, unlike process, returns false instead of exiting, so unknown options and missing
    // values become a usage error with the parser's text.
    if (!parser.parse(args)) {
        *error = parser.errorText();
        return false;
    }
    // args still starts with the program name, which the parser takes as the application name. Any
    // positional argument is therefore a stray word after the command, e.g. "serve extra".
    if (!parser.positionalArguments().isEmpty()) {
        *error =
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return false;
    }
    return true;
}

// The --db value, checked: a bad URL is a usage error.
bool databaseOption(const QCommandLineParser& parser, const QCommandLineOption& db,
                    DatabaseAddress* address, int* code)
{
    QString error;
    // A parse failure that leaves no message is reported as an empty --db.
    if (DatabaseAddress::parse(parser.value(db), address, &error))
        return true;
    *code = usageError(error.isEmpty() ? QStringLiteral("--db must not be empty") : error);
    return false;
}

// The message is printed here, so callers only return 1 on false.
bool openStore(Store* store, const DatabaseAddress& address)
{
    if (store->open(address))
        return true;
    failure(QStringLiteral("cannot open the database %1: %2")
                .arg(address.display(), store->lastError()));
    return false;
}

// The password from standard input: typed without echo at a terminal, else the whole input
// without its final line break.
bool readPassword(QString* password, QString* error)
{
    // At a terminal only one line is read, so Enter ends the input. From a pipe or file the whole
    // stream is read, so an inner line break can reach the check below.
    std::string line;
#ifdef Q_OS_UNIX
    if (::isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        termios saved{};
        // If the terminal attributes cannot be read, the password is still read, but with echo on.
        const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (canHide) {
            termios hidden = saved;
            // Only ECHO is cleared. TCSAFLUSH also drops input that was not yet read when the mode
            // changes.
            hidden.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
        }
        std::getline(std::cin, line);
        // Restored right after the read, so the terminal does not stay silent once the command
        // ends.
        if (canHide)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed, so this line break moves output off the prompt line.
        std::fprintf(stderr, "\n");
    } else
#endif
    {
        // Reads to end of input. For "secret12\r\n" one '\n' and then one '\r' are removed, giving
        // "secret12"; other trailing characters are kept.
        line.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    *password = QString::fromStdString(line);
    // A terminal read already stops at the first line break, so only piped input reaches here with
    // one. For example "a\nb\n" becomes "a\nb" and is refused.
    if (password->contains(QLatin1Char('\n'))) {
        *error = QStringLiteral("the password must be a single line");
        return false;
    }
    // For example "short" has 5 characters and is refused; exactly 8 is accepted.
    if (password->size() < kMinPasswordLength) {
        *error =
            QStringLiteral("the password must have at least %1 characters").arg(kMinPasswordLength);
        return false;
    }
    return true;
}

// What the sign-in accepts too: one "@" between non-blank parts, at most 254 characters.
bool isEmailAddress(const QString& email)
{
    // Compiled once. The anchored pattern must match the whole string: "a@b" passes, while
    // "a@b@c", "a b@c" and "@b" fail. The 254 limit counts UTF-16 code units.
    static const QRegularExpression kEmail(
        QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+")));
    return email.size() <= 254 && kEmail.match(email).hasMatch();
}

bool parseListen(const QString& text, QHostAddress* address, quint16* port)
{
    // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:8080" gives
    // host "::1" and port 8080. A colon at index 0, as in ":8000", means an empty host and is
    // refused, as is text with no colon.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok);
    if (!ok || number > 65535)
        return false;
    *port = quint16(number);
    // Only the name "localhost" is mapped; QHostAddress parses numeric addresses, so any other
    // name gives a null address and false.
    if (host == QLatin1String("localhost"))
        *address = QHostAddress(QHostAddress::LocalHost);
    else
        *address = QHostAddress(host);
    // On failure *port may already be overwritten; the caller only reports a usage error then.
    return !address->isNull();
}

#ifdef Q_OS_UNIX
// Both ends of a socketpair. Set by quitOnStopSignals; if creating the pair fails they stay -1 and
// no handler is installed.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 1;
    // write is async-signal-safe. The byte's value is never looked at; its arrival on the other
    // end is what wakes the event loop.
    if (::write(g_signalPipe[0], &c, 1) < 0) {
        // Nothing to do inside a signal handler.
    }
}

// SIGINT and SIGTERM end the event loop, so the database is closed cleanly.
void quitOnStopSignals(QCoreApplication* app)
{
    // If the pair cannot be made, no handler is installed, so SIGINT and SIGTERM keep their
    // default action and end the process without closing the database.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    // Parented to app, so it lives as long as the event loop that it wakes.
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
        char c;
        // Reading the byte empties the socket, so the notifier does not fire again for the same
        // signal.
        if (::read(g_signalPipe[1], &c, 1) >= 0)
            app->quit();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, a system call interrupted by the signal resumes instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
#endif

// Every option is checked before the database is touched. The store is then opened once, the
// descriptor limit raised, the address bound and printed, and the event loop run until quit.
int serve(QCoreApplication& app, const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption db = valueOption("db", "FILE");
    const QCommandLineOption listen = valueOption("listen", "HOST:PORT");
    const QCommandLineOption version = valueOption("latest-version", "V");
    const QCommandLineOption downloads = valueOption("downloads", "DIR");
    const QCommandLineOption downloadPath = valueOption("download-path", "PATH");
    const QCommandLineOption statementTimeout = valueOption("statement-timeout", "MS");
    const QCommandLineOption connections = valueOption("max-connections", "N");
    QString error;
    if (!parseOptions(parser, args,
                      {db, listen, version, downloads, downloadPath, statementTimeout, connections},
                      &error))
        return usageError(error);
    if (!parser.isSet(db))
        return usageError(QStringLiteral("serve needs --db DB"));
    DatabaseAddress address;
    int code = 0;
    if (!databaseOption(parser, db, &address, &code))
        return code;
    // A relative SQLite path is made absolute here, so it names the same file whatever the working
    // directory is later.
    if (!address.isPostgres())
        address.path = QFileInfo(address.path).absoluteFilePath();

    QHostAddress listenAddress(QHostAddress::LocalHost);
    quint16 port = 8000;
    if (parser.isSet(listen) && !parseListen(parser.value(listen), &listenAddress, &port))
        return usageError(QStringLiteral("--listen wants HOST:PORT, e.g. 127.0.0.1:8000"));

    ServiceSettings settings;
    if (parser.isSet(version)) {
        // "0.2.0" and "1.0+rc1" pass. "-1" and "1 0" fail: the first character must be a letter or
        // digit, and spaces are not allowed.
        static const QRegularExpression kVersion(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Za-z][0-9A-Za-z.+-]*")));
        settings.latestVersion = parser.value(version);
        if (!kVersion.match(settings.latestVersion).hasMatch())
            return usageError(QStringLiteral("--latest-version wants a version such as 0.2.0"));
    }
    if (parser.isSet(downloadPath)) {
        settings.downloadPath = parser.value(downloadPath);
        // "/downloads/notes.tar.gz" passes. "/downloads/a/b" and "/downloads/../x" fail, because
        // the name may hold no slash and must start with a letter or digit.
        const QString prefix = QStringLiteral("/downloads/");
        if (!settings.downloadPath.startsWith(prefix) ||
            !NotesService::isServableName(settings.downloadPath.mid(prefix.size())))
            return usageError(QStringLiteral("--download-path wants /downloads/ and a file name"));
    }
    if (parser.isSet(statementTimeout)) {
        bool ok = false;
        settings.statementTimeoutMs = parser.value(statementTimeout).toInt(&ok);
        // Both bounds are inclusive: 100 and 600000 are accepted, 99 is not.
        if (!ok || settings.statementTimeoutMs < 100 || settings.statementTimeoutMs > 600000)
            return usageError(QStringLiteral("--statement-timeout wants milliseconds, 100 to "
                                             "600000"));
    }
    if (parser.isSet(connections)) {
        bool ok = false;
        // Both bounds are inclusive. The value also feeds the descriptor limit below.
        settings.maxConnections = parser.value(connections).toUInt(&ok);
        if (!ok || settings.maxConnections < 10 || settings.maxConnections > 100000)
            return usageError(QStringLiteral("--max-connections wants a number from 10 to 100000"));
    }
    if (parser.isSet(downloads)) {
        // Made absolute and checked at startup, so a missing directory stops the service before it
        // listens.
        settings.downloadsDir = QFileInfo(parser.value(downloads)).absoluteFilePath();
        if (!QFileInfo(settings.downloadsDir).isDir())
            return failure(QStringLiteral("%1 is not a directory").arg(settings.downloadsDir));
    }

    // Needed before the store is opened and before any hashing or token digest.
    if (!Crypto::init())
        return failure(QStringLiteral("libsodium failed to initialise"));
    {
        // Creates or upgrades the schema once, before the worker threads open their own.
        Store store;
        if (!openStore(&store, address))
            return 1;
    }
#ifdef Q_OS_UNIX
    // Room for the connection limit: a descriptor per connection, beside the database's.
    const rlim_t wanted = qMax<rlim_t>(4096, rlim_t(settings.maxConnections) + 1024);
    // With maxConnections 10000, wanted is 11024. A soft limit of 1024 under a hard limit of 4096
    // becomes 4096; with no hard cap it becomes 11024. The limit is only ever raised, and a failed
    // setrlimit leaves it as it was.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
        files.rlim_cur =
            files.rlim_max == RLIM_INFINITY ? wanted : qMin<rlim_t>(files.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
#endif
    NotesService service(address, settings);
    // Returns 0 with error set on failure. Otherwise it returns the bound port, which differs from
    // port when port is 0.
    const quint16 bound = service.listen(listenAddress, port, &error);
    if (bound == 0)
        return failure(QStringLiteral("cannot listen on %1 port %2: %3")
                           .arg(listenAddress.toString())
                           .arg(port)
                           .arg(error));
    // IPv6 addresses are bracketed, so the colon before the port stays unambiguous, e.g.
    // "[::1]:8000".
    const QString host = listenAddress.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(listenAddress.toString())
                             : listenAddress.toString();
    std::printf("listening on %s:%u\n", qPrintable(host), unsigned(bound));
    // Standard output to a pipe is block-buffered, so without the flush a reader could wait for
    // this line.
    std::fflush(stdout);
#ifdef Q_OS_UNIX
    // Installed only after listening, so a signal that arrives earlier still has its default
    // action.
    quitOnStopSignals(&app);
#endif
    // exec returns once app->quit runs from the stop signal. The service is then stopped before it
    // is destroyed at the end of this scope.
    const int exitCode = app.exec();
    service.stop();
    std::fprintf(stderr, "stopped\n");
    return exitCode;
}

int addUser(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption db = valueOption("db", "FILE");
    const QCommandLineOption email = valueOption("email", "E");
    const QCommandLineOption name = valueOption("name", "N");
    const QCommandLineOption plan = valueOption("plan", "P");
    const QCommandLineOption tesselo(QStringLiteral("tesselo"));
    QString error;
    if (!parseOptions(parser, args, {db, email, name, plan, tesselo}, &error))
        return usageError(error);
    if (!parser.isSet(db) || !parser.isSet(email) || !parser.isSet(name))
        return usageError(QStringLiteral("add-user needs --db, --email and --name"));
    DatabaseAddress address;
    int code = 0;
    if (!databaseOption(parser, db, &address, &code))
        return code;

    Store::Account account;
    // E-mail and name are trimmed before the checks, so " a@b " is stored as "a@b" and a name of
    // spaces only is refused. The plan is taken untrimmed and defaults to "Free".
    account.email = parser.value(email).trimmed();
    account.name = parser.value(name).trimmed();
    account.planLabel = parser.isSet(plan) ? parser.value(plan) : QStringLiteral("Free");
    account.tesselo = parser.isSet(tesselo);
    if (!isEmailAddress(account.email))
        return usageError(QStringLiteral("--email wants an e-mail address"));
    if (account.name.isEmpty())
        return usageError(QStringLiteral("--name must not be empty"));

    // Initialised before the password is read, since hashing needs it.
    if (!Crypto::init())
        return failure(QStringLiteral("libsodium failed to initialise"));
    QString password;
    if (!readPassword(&password, &error))
        return failure(error);
    // An empty hash is treated as a hashing failure, and the database is not opened.
    const QByteArray hash = Crypto::hashPassword(password.toUtf8());
    if (hash.isEmpty())
        return failure(QStringLiteral("hashing the password failed"));

    Store store;
    if (!openStore(&store, address))
        return 1;
    // Conflict means the e-mail is already taken; other failures report the store's own error
    // text.
    switch (store.addAccount(account, hash, nullptr)) {
    case Store::Result::Ok:
        std::printf("added %s\n", qPrintable(account.email));
        return 0;
    case Store::Result::Conflict:
        return failure(QStringLiteral("an account with the e-mail %1 exists").arg(account.email));
    default:
        return failure(QStringLiteral("cannot add the account: %1").arg(store.lastError()));
    }
}

int demoCommand(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption db = valueOption("db", "FILE");
    const QCommandLineOption passwordStdin(QStringLiteral("password-stdin"));
    QString error;
    if (!parseOptions(parser, args, {db, passwordStdin}, &error))
        return usageError(error);
    if (!parser.isSet(db))
        return usageError(QStringLiteral("make-demo needs --db DB"));
    DatabaseAddress address;
    int code = 0;
    if (!databaseOption(parser, db, &address, &code))
        return code;

    if (!Crypto::init())
        return failure(QStringLiteral("libsodium failed to initialise"));
    QString password;
    if (parser.isSet(passwordStdin)) {
        if (!readPassword(&password, &error))
            return failure(error);
    } else {
        // Without --password-stdin a random 16-character password is made. It is printed below,
        // since it is known nowhere else.
        password = Crypto::randomPassword(16);
    }
    Store store;
    if (!openStore(&store, address))
        return 1;
    switch (Demo::setUp(&store, password)) {
    case Demo::Outcome::Created:
        std::fprintf(stderr, "created the demo account with its sample notes\n");
        break;
    case Demo::Outcome::PasswordReset:
        std::fprintf(stderr, "the demo account exists: new password set, notes left as they are\n");
        break;
    case Demo::Outcome::Failed:
        return failure(QStringLiteral("cannot set up the demo account: %1").arg(store.lastError()));
    }
    // The e-mail and password go to standard output, progress messages to standard error, so the
    // credentials can be captured alone. They are printed both for a new account and after a
    // reset.
    std::printf("email: %s\npassword: %s\n", qPrintable(Demo::kEmail), qPrintable(password));
    std::fflush(stdout);
    return 0;
}

int revokeCommand(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption db = valueOption("db", "FILE");
    const QCommandLineOption email = valueOption("email", "E");
    QString error;
    if (!parseOptions(parser, args, {db, email}, &error))
        return usageError(error);
    if (!parser.isSet(db) || !parser.isSet(email))
        return usageError(QStringLiteral("revoke needs --db and --email"));
    DatabaseAddress address;
    int code = 0;
    if (!databaseOption(parser, db, &address, &code))
        return code;

    Store store;
    if (!openStore(&store, address))
        return 1;
    Store::Account account;
    // The e-mail is passed as given, not trimmed as in add-user.
    switch (store.accountByEmail(parser.value(email), &account, nullptr)) {
    case Store::Result::Ok:
        break;
    case Store::Result::NotFound:
        return failure(QStringLiteral("no account has the e-mail %1").arg(parser.value(email)));
    default:
        return failure(QStringLiteral("cannot read the account: %1").arg(store.lastError()));
    }
    // A negative count is a failure. Zero succeeds for an account with no tokens.
    const int revoked = store.revokeTokens(account.id);
    if (revoked < 0)
        return failure(QStringLiteral("cannot revoke the tokens: %1").arg(store.lastError()));
    std::printf("revoked %d tokens of %s\n", revoked, qPrintable(account.email));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // value(1) gives an empty string when no command was given, reported below as "no command
    // given".
    const QString command = args.value(1);
    if (args.size() > 1)
        args.removeAt(1); // what remains is parsed like a command line of its own
    if (command == QLatin1String("serve"))
        return serve(app, args);
    if (command == QLatin1String("add-user"))
        return addUser(args);
    if (command == QLatin1String("make-demo"))
        return demoCommand(args);
    if (command == QLatin1String("revoke"))
        return revokeCommand(args);
    if (command == QLatin1String("help") || command == QLatin1String("--help") ||
        command == QLatin1String("-h")) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (command == QLatin1String("--version") || command == QLatin1String("-v")) {
        std::printf("larkpad-service %s\n", LARKPAD_VERSION);
        return 0;
    }
    return usageError(command.isEmpty() ? QStringLiteral("no command given")
                                        : QStringLiteral("unknown command \"%1\"").arg(command));
}
