/*
 * Holds an exclusive flock on the installation directory, so that a second updater finds it taken.
 * The lock can be passed to a started program: its descriptor is inherited, and its number travels
 * in an environment variable. acquire first tries such an inherited descriptor, then opens and
 * locks the directory without waiting. Call beginHandOver just before starting the program and
 * endHandOver afterwards. The destructor closes the descriptor, which releases the lock.
 */
#include "installationlock.h"

#include <QByteArray>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* const InstallationLock::s_Variable = "QC3_INSTALLATION_LOCK_FD";

InstallationLock::~InstallationLock()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

InstallationLock::Result InstallationLock::acquire(const QString& directory, QString* reason)
{
    if (takeHandedOver(directory))
        return Acquired;
    m_Fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return Failed;
    }
    // LOCK_NB returns at once; EWOULDBLOCK means another open of the directory holds the lock.
    if (::flock(m_Fd, LOCK_EX | LOCK_NB) == 0)
        return Acquired;
    const int error = errno;
    ::close(m_Fd);
    m_Fd = -1;
    *reason = QString::fromLocal8Bit(std::strerror(error));
    return error == EWOULDBLOCK ? HeldElsewhere : Failed;
}

// A descriptor named by the variable counts only when it is a directory descriptor of this very
// directory whose lock this process now holds; anything else is ignored and closed.
bool InstallationLock::takeHandedOver(const QString& directory)
{
    // The variable is removed at once, so programs started later do not see it.
    const QByteArray text = qgetenv(s_Variable);
    ::unsetenv(s_Variable);
    bool ok = false;
    const int fd = text.toInt(&ok);
    // Descriptors 0 to 2 are the standard streams and are never taken as the lock.
    if (!ok || fd < 3)
        return false;
    struct stat inherited, wanted;
    // Device and inode must match, so the descriptor is proven to refer to this directory and not
    // just any directory.
    const bool same = ::fstat(fd, &inherited) == 0 && S_ISDIR(inherited.st_mode) &&
                      ::stat(QFile::encodeName(directory).constData(), &wanted) == 0 &&
                      inherited.st_dev == wanted.st_dev && inherited.st_ino == wanted.st_ino;
    if (!same || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (same)
            ::close(fd);
        return false;
    }
    // Programs this one starts (the client) must not hold it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    m_Fd = fd;
    return true;
}

// Clearing close-on-exec lets the next exec'd program inherit the descriptor, whose number it
// reads from the variable.
void InstallationLock::beginHandOver()
{
    if (m_Fd < 0)
        return;
    ::fcntl(m_Fd, F_SETFD, 0);
    ::setenv(s_Variable, QByteArray::number(m_Fd).constData(), 1);
}

void InstallationLock::endHandOver()
{
    if (m_Fd < 0)
        return;
    ::fcntl(m_Fd, F_SETFD, FD_CLOEXEC);
    ::unsetenv(s_Variable);
}
