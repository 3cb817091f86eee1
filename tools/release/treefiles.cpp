/*
 * Holds the file system helpers of publishing. They take a non-blocking exclusive flock on a
 * directory, make a mkdtemp folder that is removed with its contents when its object ends, rename
 * without replacing, and create folders and set permissions with explicit modes whatever the
 * umask. They also do bounded reads and replacing writes, and compare two trees entry by entry.
 * Failures are returned as false with a message, mostly carrying the errno text. `compareTrees`
 * lists both trees with `listEntries` and compares regular files byte by byte with `sameContent`.
 */
#include "treefiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Other covers links of any kind as well as sockets, devices and pipes.
enum class EntryType { File, Directory, Other };

// Every entry below `dir` by relative path, links not followed.
QMap<QString, EntryType> listEntries(const QString& dir)
{
    QMap<QString, EntryType> entries;
    const QDir base(dir);
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        EntryType type = EntryType::Other;
        // isDir and isFile follow links, so links are set to Other before either is asked.
        if (!info.isSymLink())
            type = info.isDir() ? EntryType::Directory : info.isFile() ? EntryType::File : EntryType::Other;
        // Keys are relative and the map is sorted, so `compareTrees` reports differences in path
        // order.
        entries.insert(base.relativeFilePath(path), type);
    }
    return entries;
}

bool sameContent(const QString& left, const QString& right, bool* same, QString* error)
{
    QFile a(left), b(right);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot compare %1 with %2").arg(left, right);
        return false;
    }
    // Files of different sizes are reported as different without being read.
    if (a.size() != b.size()) {
        *same = false;
        return true;
    }
    // Both files are read in 1 MiB chunks. With equal sizes, both reach an empty read at the same
    // step.
    for (;;) {
        const QByteArray x = a.read(1 << 20);
        const QByteArray y = b.read(1 << 20);
        if (x != y) {
            *same = false;
            return true;
        }
        // Reached only when x equals y, so both are empty and every earlier chunk matched.
        if (x.isEmpty()) {
            *same = true;
            return true;
        }
    }
}

} // namespace

DirectoryLock::~DirectoryLock()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool DirectoryLock::lock(const QString& dir, QString* error)
{
    // O_DIRECTORY makes the open fail on anything but a directory. The descriptor, and with it the
    // lock, lives until the destructor closes it.
    m_Fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(dir, systemError());
        return false;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? QStringLiteral("another qc3-release is publishing into %1").arg(dir)
                                      : QStringLiteral("cannot lock %1: %2").arg(dir, systemError());
        return false;
    }
    return true;
}

PrivateFolder::~PrivateFolder()
{
    // An empty path means the folder was never created, or `keep` was called.
    if (!m_Path.isEmpty())
        QDir(m_Path).removeRecursively();
}

bool PrivateFolder::create(const QString& pattern, QString* error)
{
    QByteArray name = QFile::encodeName(pattern);
    // mkdtemp replaces the XXXXXX in the buffer itself, so `name` holds the real path afterwards.
    if (!::mkdtemp(name.data())) {
        *error = QStringLiteral("cannot create a folder %1: %2").arg(pattern, systemError());
        return false;
    }
    m_Path = QFile::decodeName(name);
    return true;
}

QString PrivateFolder::filePath(const QString& relative) const
{
    return m_Path + QLatin1Char('/') + relative;
}

bool PrivateFolder::makeParents(const QString& relative, QString* error) const
{
    QString path = m_Path;
    // For "a/b/c.txt" the parent is "a/b": this creates m_Path/a, then m_Path/a/b. EEXIST is
    // accepted, so a repeated call succeeds. If m_Path is gone, mkdir fails with ENOENT.
    for (const QString& part : parentOf(relative).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST) {
            *error = QStringLiteral("cannot create the directory %1: %2").arg(path, systemError());
            return false;
        }
    }
    return true;
}

QString parentOf(const QString& relativePath)
{
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    // "a/b/c" gives "a/b"; "c" gives an empty string.
    return slash < 0 ? QString() : relativePath.left(slash);
}

bool renameNoReplace(const QString& from, const QString& to, QString* error)
{
    // RENAME_NOREPLACE makes the call fail with EEXIST instead of overwriting. AT_FDCWD resolves
    // relative paths from the working directory.
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                    RENAME_NOREPLACE)
        != 0) {
        *error = QStringLiteral("cannot rename %1 to %2: %3").arg(from, to, systemError());
        return false;
    }
    return true;
}

bool makeServedDirectory(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0755) != 0) {
        // Anything already at the path counts as success and keeps its mode.
        if (errno == EEXIST)
            return true;
        *error = QStringLiteral("cannot create the directory %1: %2").arg(path, systemError());
        return false;
    }
    // mkdir's mode is masked by the umask, so a umask of 077 would leave 0700. chmod sets 0755
    // exactly.
    if (::chmod(name.constData(), 0755) != 0) {
        *error = QStringLiteral("cannot set the permissions of %1: %2").arg(path, systemError());
        return false;
    }
    return true;
}

bool checkOwnDirectory(const QString& path, bool followLink, QString* error)
{
    struct stat st { };
    const QByteArray name = QFile::encodeName(path);
    // lstat reports a link as itself, so without `followLink` a link to a directory fails the
    // S_ISDIR test.
    if ((followLink ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st)) != 0) {
        *error = QStringLiteral("cannot inspect %1: %2").arg(path, systemError());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a directory").arg(path);
        return false;
    }
    // The mode is printed as four octal digits, so 0775 shows as "0775". When both write bits are
    // set, "others" is named.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = QStringLiteral("%1 is writable by %2 (mode %3); nothing was published (chmod go-w it)")
                     .arg(path, (st.st_mode & S_IWOTH) ? QStringLiteral("others") : QStringLiteral("its group"))
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    return true;
}

bool setPublishedPermissions(const QString& dir, QString* error)
{
    const auto apply = [error](const QString& path, mode_t mode) {
        if (::chmod(QFile::encodeName(path).constData(), mode) == 0)
            return true;
        *error = QStringLiteral("cannot set the permissions of %1: %2").arg(path, systemError());
        return false;
    };
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Links are skipped because chmod would follow them and change their target.
        if (info.isSymLink())
            continue;
        // The walk stops at the first failure, and entries already changed keep their new mode.
        if (!apply(path, info.isDir() ? 0755 : 0644))
            return false;
    }
    return true;
}

bool moveFile(const QString& from, const QString& to, QString* error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    // EXDEV means the two paths are on different file systems. QFile::copy does not overwrite an
    // existing destination, so that case fails.
    if (errno == EXDEV && QFile::copy(from, to) && QFile::remove(from))
        return true;
    *error = QStringLiteral("cannot move %1 to %2").arg(from, to);
    return false;
}

bool readFileLimited(const QString& path, qint64 limit, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.read(limit + 1);
    if (bytes->size() > limit) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit);
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool writeFileReplacing(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    // QSaveFile writes a temporary file beside the destination and renames it on commit, so on
    // failure the old file stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The committed file gets its mode from the umask, so 0644 is set afterwards.
    if (::chmod(QFile::encodeName(path).constData(), 0644) != 0) {
        *error = QStringLiteral("cannot set the permissions of %1: %2").arg(path, systemError());
        return false;
    }
    return true;
}

bool compareTrees(const QString& left, const QString& right, const QSet<QString>& skipContent, QString* difference,
                  QString* error)
{
    const QMap<QString, EntryType> a = listEntries(left);
    const QMap<QString, EntryType> b = listEntries(right);
    // Cleared before any return, so a reused string never carries an earlier difference.
    difference->clear();
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        if (!b.contains(it.key())) {
            *difference = it.key() + QStringLiteral(" is new");
            return true;
        }
        // Other entries count as a difference even when both sides have one.
        if (b.value(it.key()) != it.value() || it.value() == EntryType::Other) {
            *difference = it.key() + QStringLiteral(" is of another kind");
            return true;
        }
        // Directories and files in `skipContent` are compared by presence and kind only.
        if (it.value() != EntryType::File || skipContent.contains(it.key()))
            continue;
        bool same = false;
        if (!sameContent(left + QLatin1Char('/') + it.key(), right + QLatin1Char('/') + it.key(), &same, error))
            return false;
        if (!same) {
            *difference = it.key() + QStringLiteral(" differs");
            return true;
        }
    }
    // The first loop has covered every entry of `left`, so only entries found only in `right` are
    // left to find here.
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        if (!a.contains(it.key())) {
            *difference = it.key() + QStringLiteral(" would be missing");
            return true;
        }
    }
    return true;
}
