#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Copies the backup to a sibling of the destination, then renames that into place, so that the
// destination never holds a partial file. Returns the system's error text, empty on success.
QString copyIntoPlace(const QByteArray& backup, const QByteArray& destination)
{
    const int in = ::open(backup.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return systemError(errno);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int error = errno;
        ::close(in);
        return systemError(error);
    }
    QByteArray temporary = QFile::encodeName(QFileInfo(QFile::decodeName(destination)).absolutePath()) +
                           "/.qc3_restore_XXXXXX";
    const int out = ::mkstemp(temporary.data());
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return systemError(error);
    }
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !writeAll(out, buffer, n))) {
            error = errno ? errno : EIO;
            break;
        }
        if (n == 0)
            break;
    }
    if (error == 0 && ::fchmod(out, st.st_mode & 0777) != 0)
        error = errno;
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    ::close(in);
    if (error == 0 && ::rename(temporary.constData(), destination.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        return systemError(error);
    }
    ::unlink(backup.constData());
    return QString();
}

// rename(2) replaces the destination in one step, so the path never stands empty; a backup on
// another file system (a tmpfs temporary directory) is copied instead.
QString restoreBackup(const QByteArray& backup, const QByteArray& destination)
{
    if (std::rename(backup.constData(), destination.constData()) == 0)
        return QString();
    if (errno != EXDEV)
        return systemError(errno);
    return copyIntoPlace(backup, destination);
}

} // namespace

RollbackData::RollbackData(RollbackOp op, const QString& path, const QString& backupPath)
    : path(path), op(op), backupPath(backupPath)
{
}

bool RollbackData::rollback(QObject* messageTarget) const
{
    switch (op) {
    case FILE_CREATE:
        if (!QFile::remove(path)) {
            message(messageTarget, QStringLiteral("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    case DIR_CREATE: {
        const QFileInfo dir(QDir::cleanPath(path));
        if (!dir.absoluteDir().rmdir(dir.fileName())) {
            message(messageTarget, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    case FILE_REPLACE: {
        const QString failure = restoreBackup(QFile::encodeName(backupPath), QFile::encodeName(path));
        if (!failure.isEmpty()) {
            message(messageTarget, QStringLiteral("warning: rollback restore file %1 failed: %2").arg(path, failure));
            return false;
        }
        return true;
    }
    }
    qFatal("Should not reach here");
    return false;
}

void RollbackData::message(QObject* messageTarget, QString text)
{
    if (!messageTarget)
        return;
    if (!QMetaObject::invokeMethod(messageTarget, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool RollbackDataList::rollback(QObject* messageTarget)
{
    bool result = true;
    while (!isEmpty()) {
        if (!takeLast().rollback(messageTarget))
            result = false;
    }
    return result;
}
