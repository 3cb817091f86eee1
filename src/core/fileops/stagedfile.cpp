/*
 * Writes a file beside its destination and renames it over the destination, so the path holds
 * either the old file or the complete new one. It also chooses the mode for a replacement and
 * clears leftover temporary files of known names. copyIntoPlace() copies in 64 KiB chunks and
 * syncs before the rename; removeTemporaries() uses isTemporaryName() to pick which files to
 * delete.
 */
#include "stagedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const char* data, ssize_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(length));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

// Returns 0 at end of input or the errno of the failed read or write; EIO stands in when a write
// failed without setting errno.
int copyContents(int in, int out)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (!writeAll(out, buffer, n))
            return errno ? errno : EIO;
    }
}

} // namespace

QString StagedFile::copyIntoPlace(const QString& source, const QString& destination, mode_t mode)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return systemError(errno);
    // The temporary lies in the destination's folder, so the final rename stays on one file system
    // and is atomic.
    QByteArray temporary = QFile::encodeName(QFileInfo(destination).absolutePath()) + "/.qc3_copy_XXXXXX";
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return systemError(error);
    }
    int error = copyContents(in, out);
    ::close(in);
    // The mask drops write permission for others and the set-id and sticky bits: 0666 becomes
    // 0664, and 04755 becomes 0755.
    if (error == 0 && ::fchmod(out, mode & 0775) != 0)
        error = errno;
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(destination).constData()) != 0)
        error = errno;
    // On any failure the temporary is unlinked and the destination is left as it was.
    if (error != 0) {
        ::unlink(temporary.constData());
        return systemError(error);
    }
    return QString();
}

mode_t StagedFile::replacementMode(const QString& destination, mode_t fallback)
{
    struct stat st;
    // stat follows a symbolic link, so the mode comes from the link's target; a directory or
    // another non-regular file falls back.
    if (::stat(QFile::encodeName(destination).constData(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0775;
    return fallback & 0775;
}

bool StagedFile::isTemporaryName(const QString& name)
{
    // The patch engine's ".bp" files, this updater's copies, unzips and restores; six mkstemp characters.
    static const QRegularExpression pattern(
        QStringLiteral("^\\.(bp|qc3_copy_|qc3_unzip_|qc3_restore_)[A-Za-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

int StagedFile::removeTemporaries(const QString& directory)
{
    int removed = 0;
    const QStringList names = QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!isTemporaryName(name))
            continue;
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name);
        struct stat st;
        // lstat rather than stat means a symbolic link is never followed, and files of other users
        // are left in place.
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}
