// The installation lock: a write lock on update.ini that only writers of the installation can take.
#include "installationlock.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* const InstallationLock::s_Variable = "QC3_INSTALLATION_LOCK_FD";

namespace {

InstallationLock* s_Held = nullptr;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool lockForWriting(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name still names the file the descriptor holds: a holder may have put a new update.ini in
// place between our open and our lock.
bool nameHolds(const QString& path, int fd)
{
    struct stat byName, byFd;
    return ::lstat(QFile::encodeName(path).constData(), &byName) == 0 && ::fstat(fd, &byFd) == 0
           && S_ISREG(byName.st_mode) && sameFile(byName, byFd);
}

void narrowModes(int fd, mode_t allowedWrite)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH) & ~allowedWrite) != 0)
        ::fchmod(fd, st.st_mode & 07777 & ~((S_IWGRP | S_IWOTH) & ~allowedWrite));
}

// QSettings reads a file again only when its size or modification time (in milliseconds) changed;
// a replacement of the same size written in the same millisecond would be read as the old one.
void advanceModificationTime(int fd, const QString& replaced)
{
    struct stat old;
    if (::stat(QFile::encodeName(replaced).constData(), &old) != 0)
        return;
    const qint64 oldMs = qint64(old.st_mtim.tv_sec) * 1000 + old.st_mtim.tv_nsec / 1000000;
    const qint64 ms = std::max(QDateTime::currentMSecsSinceEpoch(), oldMs + 1);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = ms / 1000;
    times[1].tv_nsec = (ms % 1000) * 1000000;
    ::futimens(fd, times);
}

} // namespace

InstallationLock::~InstallationLock()
{
    if (s_Held == this)
        s_Held = nullptr;
    if (m_Fd >= 0)
        ::close(m_Fd);
    if (m_FolderFd >= 0)
        ::close(m_FolderFd);
}

InstallationLock* InstallationLock::held()
{
    return s_Held;
}

mode_t InstallationLock::allowedWriteBits(const QString& directory)
{
    struct stat st;
    if (::stat(QFile::encodeName(directory).constData(), &st) != 0)
        return 0;
    return st.st_mode & (S_IWGRP | S_IWOTH);
}

InstallationLock::Result InstallationLock::acquire(const QString& directory, QString* reason)
{
    m_Directory = QDir::cleanPath(directory);
    m_IniPath = m_Directory + QStringLiteral("/update.ini");
    const Result result = takeHandedOver(m_Directory) ? Acquired : lockIni(reason);
    if (result == Acquired) {
        s_Held = this;
        removeStaleCopies();
    }
    return result;
}

InstallationLock::Result InstallationLock::lockIni(QString* reason)
{
    const QByteArray path = QFile::encodeName(m_IniPath);
    const mode_t allowed = allowedWriteBits(m_Directory);
    // A few rounds: each lost round means a holder just put a new update.ini in place.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH | allowed);
        if (fd < 0) {
            *reason = systemReason(errno);
            return Failed;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            *reason = QStringLiteral("update.ini is not a regular file");
            return Failed;
        }
        if (!lockForWriting(fd)) {
            const int error = errno;
            ::close(fd);
            if (error == EAGAIN || error == EACCES)
                return HeldElsewhere;
            *reason = systemReason(error);
            return Failed;
        }
        if (nameHolds(m_IniPath, fd)) {
            narrowModes(fd, allowed);
            m_Fd = fd;
            return Acquired;
        }
        ::close(fd);
    }
    *reason = QStringLiteral("update.ini keeps being replaced");
    return HeldElsewhere;
}

// A descriptor named by the variable counts only when it is this installation's update.ini whose
// lock this process now holds; anything else is ignored and closed. A folder descriptor is what an
// updater of the earlier build hands over: its folder lock is kept, and ours is taken besides.
QByteArray InstallationLock::s_HandedOver;

void InstallationLock::claimHandOverVariable()
{
    s_HandedOver = qgetenv(s_Variable);
    ::unsetenv(s_Variable);
}

bool InstallationLock::takeHandedOver(const QString& directory)
{
    const QByteArray text = s_HandedOver;
    s_HandedOver.clear();
    bool ok = false;
    const int fd = text.toInt(&ok);
    if (!ok || fd < 3)
        return false;
    struct stat inherited;
    if (::fstat(fd, &inherited) != 0)
        return false;
    struct stat wanted;
    if (S_ISDIR(inherited.st_mode)) {
        if (::stat(QFile::encodeName(directory).constData(), &wanted) == 0 && sameFile(inherited, wanted)
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            m_FolderFd = fd;
        } else {
            ::close(fd);
        }
        return false;
    }
    const bool same = S_ISREG(inherited.st_mode) && nameHolds(m_IniPath, fd);
    if (!same || !lockForWriting(fd)) {
        if (same)
            ::close(fd);
        return false;
    }
    // Programs this one starts (the client) must not hold it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    m_Fd = fd;
    return true;
}

void InstallationLock::removeStaleCopies() const
{
    // Copies a killed holder left; nobody else may be writing one now.
    QDir folder(m_Directory);
    for (const QString& name : folder.entryList({QStringLiteral("update.ini.*.new")}, QDir::Files | QDir::Hidden))
        folder.remove(name);
}

bool InstallationLock::guards(const QString& path) const
{
    return m_Fd >= 0 && QDir::cleanPath(QDir(path).absolutePath()) == m_IniPath;
}

bool InstallationLock::replaceIni(const QString& newFile, QString* reason)
{
    const int fd = ::open(QFile::encodeName(newFile).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = systemReason(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !lockForWriting(fd)) {
        *reason = QStringLiteral("the new update.ini is not a file of ours that can be locked");
        ::close(fd);
        return false;
    }
    narrowModes(fd, allowedWriteBits(m_Directory));
    advanceModificationTime(fd, m_IniPath);
    if (::fsync(fd) != 0
        || ::rename(QFile::encodeName(newFile).constData(), QFile::encodeName(m_IniPath).constData()) != 0) {
        *reason = systemReason(errno);
        ::close(fd);
        return false;
    }
    const int folder = ::open(QFile::encodeName(m_Directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    const bool handingOver = (::fcntl(m_Fd, F_GETFD) & FD_CLOEXEC) == 0;
    ::close(m_Fd);
    m_Fd = fd;
    if (handingOver)
        ::fcntl(m_Fd, F_SETFD, 0);
    return true;
}

QProcessEnvironment InstallationLock::beginHandOver()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (m_Fd < 0)
        return environment;
    ::fcntl(m_Fd, F_SETFD, 0);
    environment.insert(QString::fromLatin1(s_Variable), QString::number(m_Fd));
    return environment;
}

void InstallationLock::endHandOver()
{
    if (m_Fd < 0)
        return;
    ::fcntl(m_Fd, F_SETFD, FD_CLOEXEC);
}
