// Where the service's data lives, as given to --db.
#include "store/databaseaddress.h"

#include <QHostAddress>
#include <QRegularExpression>

// Text without a scheme is taken as a file path. Empty text fails without setting error.
bool DatabaseAddress::parse(const QString& text, DatabaseAddress* address, QString* error)
{
    *address = {};
    // Anything that looks like a URL is one: a typo never turns into a file named "postgres:".
    static const QRegularExpression kScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    if (!kScheme.match(text).hasMatch()) {
        address->path = text;
        return !text.isEmpty();
    }
    const QString prefix = QStringLiteral("postgresql://");
    if (!text.startsWith(prefix)) {
        *error = QStringLiteral("--db takes a file or a postgresql://USER@HOST:PORT/DBNAME URL");
        return false;
    }
    const QString rest = text.mid(prefix.size());
    const qsizetype at = rest.indexOf(QLatin1Char('@'));
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (at < 0 || slash < 0 || slash < at) {
        *error = QStringLiteral("the URL must be postgresql://USER@HOST:PORT/DBNAME");
        return false;
    }
    const QString user = rest.left(at);
    if (user.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("the URL must not hold a password: give it in PGPASSFILE, "
                                "~/.pgpass or PGPASSWORD");
        return false;
    }
    // Plain names only: nothing that a connection string or a log line could read otherwise.
    static const QRegularExpression kName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z_][A-Za-z0-9_-]{0,62}")));
    if (!kName.match(user).hasMatch()) {
        *error = QStringLiteral("the URL's user must be a plain name (letters, digits, _ and -)");
        return false;
    }
    const QString hostPort = rest.mid(at + 1, slash - at - 1);
    // The last colon is used, so "[::1]:5432" splits into "[::1]" and "5432". A colon at 0 (no
    // host) leaves portOk false and fails below.
    const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
    QString host = colon > 0 ? hostPort.left(colon) : QString();
    bool portOk = false;
    const uint port = colon > 0 ? hostPort.mid(colon + 1).toUInt(&portOk) : 0;
    static const QRegularExpression kDigits(QStringLiteral("^[0-9]{1,5}$"));
    // kDigits allows one to five plain digits, so only digit-only text gets past the range check.
    if (!portOk || port == 0 || port > 65535 ||
        !kDigits.match(hostPort.mid(colon + 1)).hasMatch()) {
        *error = QStringLiteral("the URL must name the server as HOST:PORT");
        return false;
    }
    static const QRegularExpression kHostName(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*")));
    // The brackets are removed before storing; display() puts them back for any host containing a
    // colon.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol) {
            *error = QStringLiteral("the URL's host in brackets must be an IPv6 address");
            return false;
        }
    } else if (host.size() > 253 || !kHostName.match(host).hasMatch()) {
        *error = QStringLiteral("the URL's host must be a host name or an address");
        return false;
    }
    const QString database = rest.mid(slash + 1);
    // kName allows no slash, question mark or equals sign, so connection options after the name
    // are refused.
    if (!kName.match(database).hasMatch()) {
        *error = QStringLiteral("the URL's database must be a plain name (letters, digits, _ and "
                                "-), with no options after it");
        return false;
    }
    address->kind = Kind::PostgreSQL;
    address->user = user;
    address->host = host;
    address->port = int(port);
    address->database = database;
    return true;
}

QString DatabaseAddress::display() const
{
    if (kind == Kind::SQLite)
        return path;
    const QString host =
        this->host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(this->host) : this->host;
    return QStringLiteral("postgresql://%1@%2:%3/%4")
        .arg(user, host, QString::number(port), database);
}
