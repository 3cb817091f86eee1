// Private folders: checked by owner, type and mode through the descriptor that is then used.
#include "privatefolder.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int PrivateFolder::open(const QString& path, bool create, QString* reason)
{
    // Without a trailing slash: it would make the kernel follow a link despite O_NOFOLLOW.
    const QByteArray name = QFile::encodeName(QDir::cleanPath(path));
    if (create && ::mkdir(name.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("it is not a folder")
                                                     : QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = QStringLiteral("it is not a folder");
    } else if (st.st_uid != ::geteuid()) {
        *reason = QStringLiteral("it belongs to another account");
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *reason = QStringLiteral("others may write to it");
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

bool PrivateFolder::usable(const QString& path, bool create, QString* reason)
{
    const int fd = open(path, create, reason);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QString PrivateFolder::stateHome()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    base = QDir::cleanPath(base);
    // Missing levels are made 0700 whatever the umask: nobody else lists what lies below.
    const QStringList parts = base.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString level;
    for (const QString& part : parts) {
        level += QLatin1Char('/') + part;
        ::mkdir(QFile::encodeName(level).constData(), S_IRWXU);
    }
    return base;
}
