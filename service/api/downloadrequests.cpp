// The update endpoints of the notes service: the newest client version, where to download it,
// and the downloads themselves.
#include "api/notesservice.h"

#include "api/replies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
