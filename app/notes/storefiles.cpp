/*
 * Creates and checks the note storage's folder and files with POSIX calls, so that each belongs to
 * the effective user, is readable only by that user and is never reached through a symbolic link.
 * Paths are turned into bytes with QFile::encodeName. Ownership and type are checked with fstat on
 * an open descriptor, and permissions are set with fchmod on that same descriptor. Failures are
 * reported through say, which writes only when the caller passed an error string.
 */
#include "notes/storefiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void say(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace

bool makePrivateFolder(const QString& folder, QString* error)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    // lstat looks at the path itself. Only ENOENT leads to mkpath; any other failure, such as
    // permission denied, gives up at once.
    if (::lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT || !QDir().mkpath(folder)) {
            say(error, QStringLiteral("The folder %1 cannot be made.").arg(folder));
            return false;
        }
    }
    // Opened without following a link, then narrowed through the open folder itself.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say(error, QStringLiteral("%1 is not a folder of its own.").arg(folder));
        return false;
    }
    // The owner check comes before fchmod in the && chain, so a folder owned by another user is
    // refused without trying to change its mode.
    const bool narrowed = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
                          ::fchmod(fd, S_IRWXU) == 0;
    ::close(fd);
    if (!narrowed)
        say(error, QStringLiteral("The folder %1 cannot be made private.").arg(folder));
    return narrowed;
}

bool isRegularOrAbsent(const QString& path)
{
    struct stat info {};
    // A link at path is neither absent nor regular, so it gives false. Any lstat error other than
    // ENOENT also gives false.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode);
}

bool makePrivateFile(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL with O_CREAT creates the file only when nothing is there. On EEXIST it is reopened
    // read-only, and O_NONBLOCK stops that open from waiting on a FIFO, so the same checks then
    // run on whatever exists.
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    // Any other open error leaves fd negative, which makes ok false below.
    if (fd < 0 && errno == EEXIST)
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    // A second name for a file elsewhere (a hard link) is refused like a symbolic one.
    const bool ok = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_nlink == 1 && info.st_uid == ::geteuid() &&
                    ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        say(error, QStringLiteral("%1 is not a regular file.").arg(path));
    return ok;
}

void removeEntry(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}
