/*
 * Keeps installed files recoverable before they change. keep() leaves the original in place and
 * makes a copy: a hard link, a recreated symlink or a file copy. moveAside() renames the original
 * away. Both get a backup path under a private root from preparedPath and journal a FILE_REPLACE
 * record through recorded(); moveAside journals before it touches destination. The root is the
 * temp directory's "replaced" folder when that directory is on the installation's file system, and
 * a hidden folder inside the installation otherwise.
 */
#include "installedfilebackup.h"

#include "configuration.h"
#include "journal.h"
#include "stagedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

namespace {

bool sameFileSystem(const QString& a, const QString& b)
{
    struct stat sa, sb;
    // Equal st_dev means both paths are on one file system. A failed stat counts as different.
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev;
}

// A folder found on disk is used only when it is one this user made for nobody else.
bool isOwnPrivateDirectory(const QString& path)
{
    struct stat st;
    // lstat refuses a symlink named like the folder. The folder must be owned by the effective
    // user and carry no group or other permission bits.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool makePrivateDirectory(const QString& path, QString* error)
{
    // EEXIST is accepted, but the existing entry must then pass the ownership check.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!isOwnPrivateDirectory(path)) {
        *error = QStringLiteral("'%1' is not a private directory of this user").arg(path);
        return false;
    }
    return true;
}

// Bottom-up, so that a folder emptied of folders goes too; true when path itself went.
bool removeEmptyFolders(const QString& path)
{
    QDir dir(path);
    // NoSymLinks keeps the walk from leaving the folder through links. rmdir removes only empty
    // folders, so a folder that still holds files simply stays.
    for (const QString& sub : dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        removeEmptyFolders(dir.filePath(sub));
    return QDir().rmdir(path);
}

QString backupRoot(const Configuration& configuration)
{
    // For example, temp "/tmp/up" on another file system than install "/opt/app" gives the root
    // "/opt/app/.up_replaced".
    if (sameFileSystem(configuration.m_TempDir, configuration.m_InstallDir))
        return configuration.m_TempDir + QStringLiteral("/replaced");
    return InstalledFileBackup::hiddenFolder(configuration);
}

} // namespace

QString InstalledFileBackup::hiddenFolder(const Configuration& configuration)
{
    return configuration.m_InstallDir + QStringLiteral("/.") + QFileInfo(configuration.m_TempDir).fileName() +
           QStringLiteral("_replaced");
}

void InstalledFileBackup::removeHiddenFolder(const Configuration& configuration)
{
    const QString folder = hiddenFolder(configuration);
    // A folder by that name that is not this user's private directory is left untouched.
    if (isOwnPrivateDirectory(folder))
        QDir(folder).removeRecursively();
}

void InstalledFileBackup::removeEmptyHiddenFolder(const Configuration& configuration)
{
    const QString folder = hiddenFolder(configuration);
    if (isOwnPrivateDirectory(folder))
        removeEmptyFolders(folder);
}

QString InstalledFileBackup::keep(const Configuration& configuration, const QString& destination,
                                  const QString& relative, QString* error)
{
    const QString backup = preparedPath(configuration, relative, error);
    if (backup.isEmpty())
        return QString();
    const QByteArray from = QFile::encodeName(destination);
    const QByteArray to = QFile::encodeName(backup);
    // When linking fails, the entry is kept by copying it according to its type.
    if (::link(from.constData(), to.constData()) == 0)
        return recorded(destination, backup, error);
    struct stat st;
    if (::lstat(from.constData(), &st) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    if (S_ISLNK(st.st_mode)) {
        // A link is kept as a link: what it points to is not ours to copy.
        char target[PATH_MAX];
        // readlink does not terminate the buffer, so the explicit length builds the QByteArray.
        const ssize_t length = ::readlink(from.constData(), target, sizeof target - 1);
        if (length < 0 || ::symlink(QByteArray(target, int(length)).constData(), to.constData()) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return QString();
        }
        return recorded(destination, backup, error);
    }
    // A regular file is copied with its own mode.
    const QString failure = StagedFile::copyIntoPlace(destination, backup, st.st_mode);
    if (!failure.isEmpty()) {
        *error = failure;
        return QString();
    }
    return recorded(destination, backup, error);
}

// The way back is on disk before anything changes at destination.
QString InstalledFileBackup::recorded(const QString& destination, const QString& backup, QString* error)
{
    // The backup path is returned only when the journal accepted the record.
    return Journal::record(RollbackData(FILE_REPLACE, destination, backup), error) ? backup : QString();
}

QString InstalledFileBackup::moveAside(const Configuration& configuration, const QString& destination,
                                       const QString& relative, QString* error)
{
    const QString backup = preparedPath(configuration, relative, error);
    // Journaled before the rename, so an interruption between the two still leaves the way back on
    // record.
    if (backup.isEmpty() || recorded(destination, backup, error).isEmpty())
        return QString();
    const QByteArray from = QFile::encodeName(destination);
    const QByteArray to = QFile::encodeName(backup);
    if (std::rename(from.constData(), to.constData()) == 0)
        return backup;
    // EXDEV means destination and backup are on different file systems. Any other error fails.
    if (errno != EXDEV) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    // Below a mount point inside the installation: kept as keep() keeps, then removed.
    struct stat st;
    // A failed lstat fails here too.
    if (::lstat(from.constData(), &st) != 0 || S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("a folder on another file system cannot be moved aside");
        return QString();
    }
    QFile::remove(backup);
    if (keep(configuration, destination, relative, error).isEmpty())
        return QString();
    // Here the copy exists and is journaled. If the unlink fails, the backup stays, but an empty
    // result reports failure.
    if (::unlink(from.constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    return backup;
}

QString InstalledFileBackup::preparedPath(const Configuration& configuration, const QString& relative,
                                          QString* error)
{
    const QString root = backupRoot(configuration);
    if (!makePrivateDirectory(root, error))
        return QString();
    // relative is appended as given, so the backups mirror the installation's layout: "bin/app"
    // becomes root + "/bin/app".
    const QString backup = root + QLatin1Char('/') + relative;
    // Below the private root every level is ours; mkpath does not follow anything planted there.
    if (!QDir().mkpath(QFileInfo(backup).absolutePath())) {
        *error = QStringLiteral("cannot create the directory of '%1'").arg(backup);
        return QString();
    }
    // Left by an earlier, failed attempt; the installed file is the one to keep.
    const QFileInfo earlier(backup);
    // A real directory is removed with its contents. A file or a symlink, even one to a directory,
    // is removed as a single entry.
    if (earlier.isDir() && !earlier.isSymLink())
        QDir(backup).removeRecursively();
    else
        QFile::remove(backup);
    return backup;
}
