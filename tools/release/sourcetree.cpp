// Reads the files of one version of a product from disk, each through a descriptor checked to be the entry seen.
#include "sourcetree.h"

#include "treefiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

bool hashFile(const QString& path, QByteArray* sha512, qint64* size, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha512);
    qint64 total = 0;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        if (got == 0)
            break;
        hash.addData(chunk.data(), static_cast<int>(got));
        total += got;
    }
    *sha512 = hash.result().toHex();
    if (size)
        *size = total;
    return true;
}

QByteArray sha512Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}

QString unusableRelativePath(const QString& relativePath)
{
    for (const QChar c : relativePath) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("its name contains a control character");
        if (c == QChar::ReplacementCharacter)
            return QStringLiteral("its name is not valid UTF-8");
    }
    // The INI reader takes a backslash in a key for a "/"; "::" separates the fields of a line.
    if (relativePath.contains(QLatin1Char('\\')))
        return QStringLiteral("its name contains a backslash");
    if (relativePath.contains(QStringLiteral("::")))
        return QStringLiteral("its name contains \"::\"");
    return QString();
}

namespace {

constexpr int kChunk = 1 << 20;

std::function<void(const QString&, ScanMoment)> s_Observer;
int s_StagedCount = 0;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_Fd(fd) { }
    ~Descriptor()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_Fd; }
    int release()
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

private:
    int m_Fd;
};

class TreeScan {
public:
    TreeScan(const QString& dir, const QString& stagingDir, QStringList* warnings)
        : m_Dir(dir), m_Base(QDir(QFileInfo(dir).absoluteFilePath()).path()), m_StagingDir(stagingDir),
          m_Warnings(warnings)
    {
    }

    bool run(SourceTree* tree, QString* error);

private:
    struct Link {
        QString relative;
        QString target; // relative to the folder
        QString text; // the target relative to the link's folder, as the link is installed
    };

    bool checkFolder(const struct stat& st, const QString& path);
    bool walk(int dirFd, const QString& prefix);
    bool takeEntry(int dirFd, const QString& name, const QString& relative);
    bool takeFile(int dirFd, const QString& name, const QString& relative, const struct stat& listed);
    bool takeLink(int dirFd, const QString& name, const QString& relative);
    bool copyAndHash(int fd, const QString& path, SourceFile* file);
    bool resolveLinks();
    void observe(const QString& relative, ScanMoment moment) const
    {
        if (s_Observer)
            s_Observer(relative, moment);
    }

    QString m_Dir; // as given, for messages
    QString m_Base; // absolute: entries are named below it
    QString m_CanonicalRoot;
    QString m_StagingDir;
    QStringList* m_Warnings;
    SourceTree m_Tree;
    QList<Link> m_Links;
    QString m_Error;
};

// The link's own text when it is relative and its names alone keep it inside the folder, so that a chain of
// links is installed as the maker made it; else the relative way from the link's folder to the file it
// leads to (an absolute link to a file inside the folder, say).
QString installedLinkTarget(const QString& written, const QString& relative, const QString& targetRelative)
{
    const QString folder = parentOf(relative);
    if (!written.startsWith(QLatin1Char('/'))) {
        const QString resolved = QDir::cleanPath(folder.isEmpty() ? written : folder + QLatin1Char('/') + written);
        if (resolved != QLatin1String("..") && !resolved.startsWith(QLatin1String("../"))
            && resolved != QLatin1String("."))
            return written;
    }
    return QDir(QLatin1Char('/') + folder).relativeFilePath(QLatin1Char('/') + targetRelative);
}

bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool TreeScan::checkFolder(const struct stat& st, const QString& path)
{
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        m_Error = QStringLiteral("%1 belongs to another user (uid %2), who could change what is published")
                      .arg(path)
                      .arg(st.st_uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        m_Error = QStringLiteral("%1 is writable by %2 (mode 0%3), who could change what is published")
                      .arg(path, (st.st_mode & S_IWOTH) ? QStringLiteral("others") : QStringLiteral("its group"))
                      .arg(st.st_mode & 07777, 0, 8);
        return false;
    }
    return true;
}

bool TreeScan::run(SourceTree* tree, QString* error)
{
    const QFileInfo root(m_Dir);
    m_CanonicalRoot = root.canonicalFilePath();
    Descriptor rootFd(::open(QFile::encodeName(m_Base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st { };
    if (rootFd.get() < 0 || ::fstat(rootFd.get(), &st) != 0) {
        *error = QStringLiteral("not a directory: ") + m_Dir;
        return false;
    }
    if (!checkFolder(st, m_Dir) || !walk(rootFd.get(), QString()) || !resolveLinks()) {
        *error = m_Error;
        return false;
    }
    *tree = m_Tree;
    return true;
}

bool TreeScan::walk(int dirFd, const QString& prefix)
{
    Descriptor listing(::dup(dirFd));
    DIR* dir = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) {
        m_Error = QStringLiteral("cannot list %1: %2").arg(m_Base + QLatin1Char('/') + prefix, systemError());
        return false;
    }
    listing.release();
    QStringList names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.append(QFile::decodeName(entry->d_name));
    }
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0) {
        errno = listError;
        m_Error = QStringLiteral("cannot list %1: %2").arg(m_Base + QLatin1Char('/') + prefix, systemError());
        return false;
    }
    for (const QString& name : names) {
        if (!takeEntry(dirFd, name, prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool TreeScan::takeEntry(int dirFd, const QString& name, const QString& relative)
{
    const QString path = m_Base + QLatin1Char('/') + relative;
    const QByteArray encoded = QFile::encodeName(name);
    struct stat listed { };
    if (::fstatat(dirFd, encoded.constData(), &listed, AT_SYMLINK_NOFOLLOW) != 0) {
        m_Error = QStringLiteral("cannot read %1: %2").arg(path, systemError());
        return false;
    }
    observe(relative, ScanMoment::Listed);
    if (S_ISLNK(listed.st_mode))
        return takeLink(dirFd, name, relative);
    if (S_ISDIR(listed.st_mode)) {
        Descriptor sub(::openat(dirFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened { };
        if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0 || !sameEntry(listed, opened)) {
            m_Error = QStringLiteral("%1 changed while it was read; nothing was published").arg(path);
            return false;
        }
        observe(relative, ScanMoment::Opened);
        if (!checkFolder(opened, path))
            return false;
        m_Tree.directories.insert(relative);
        return walk(sub.get(), relative);
    }
    if (!S_ISREG(listed.st_mode)) {
        m_Error = QStringLiteral("%1: not a regular file").arg(path);
        return false;
    }
    return takeFile(dirFd, name, relative, listed);
}

bool TreeScan::takeFile(int dirFd, const QString& name, const QString& relative, const struct stat& listed)
{
    const QString path = m_Base + QLatin1Char('/') + relative;
    const QString reason = unusableRelativePath(relative);
    if (!reason.isEmpty()) {
        m_Error = QStringLiteral("%1: cannot be published: %2").arg(path, reason);
        return false;
    }
    if (listed.st_size > kMaxSourceFileSize) {
        m_Error
            = QStringLiteral("%1: %2 bytes; the update formats carry files below 4 GiB").arg(path).arg(listed.st_size);
        return false;
    }
    // O_NONBLOCK: an entry swapped for a FIFO must not hang the publish before fstat refuses it.
    Descriptor fd(::openat(dirFd, QFile::encodeName(name).constData(),
                           O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened { };
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameEntry(listed, opened)) {
        m_Error = QStringLiteral("%1 changed while it was read; nothing was published").arg(path);
        return false;
    }
    observe(relative, ScanMoment::Opened);
    SourceFile file;
    file.path = path;
    file.executable = (opened.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (!copyAndHash(fd.get(), path, &file))
        return false;
    m_Tree.files.insert(relative, file);
    return true;
}

// Checked by its path: only the name of its target is taken, never bytes read through the link.
bool TreeScan::takeLink(int dirFd, const QString& name, const QString& relative)
{
    const QString path = m_Base + QLatin1Char('/') + relative;
    const QFileInfo info(path);
    if (info.isDir()) {
        m_Error = QStringLiteral("%1: a link to a directory cannot be installed; copy the directory instead").arg(path);
        return false;
    }
    if (!info.isFile()) {
        m_Error = QStringLiteral("%1: a link to nothing").arg(path);
        return false;
    }
    // A link out of the tree would publish a file of this machine, a secret perhaps.
    const QString target = info.canonicalFilePath();
    if (!target.startsWith(m_CanonicalRoot + QLatin1Char('/'))) {
        m_Error = QStringLiteral("%1: a link to %2, outside %3").arg(path, target, m_Dir);
        return false;
    }
    const QString reason = unusableRelativePath(relative);
    if (!reason.isEmpty()) {
        m_Error = QStringLiteral("%1: cannot be published: %2").arg(path, reason);
        return false;
    }
    QByteArray written(4096, '\0');
    const ssize_t length = ::readlinkat(dirFd, QFile::encodeName(name).constData(), written.data(), written.size());
    if (length <= 0 || length >= written.size()) {
        m_Error = QStringLiteral("cannot read the link %1: %2").arg(path, systemError());
        return false;
    }
    written.resize(static_cast<int>(length));
    const QString targetRelative = target.mid(m_CanonicalRoot.size() + 1);
    const QString installed = installedLinkTarget(QFile::decodeName(written), relative, targetRelative);
    const QString unusable = unusableRelativePath(installed);
    if (!unusable.isEmpty()) {
        m_Error = QStringLiteral("%1: its target cannot be published: %2").arg(path, unusable);
        return false;
    }
    m_Links.append({relative, targetRelative, installed});
    m_Warnings->append(QStringLiteral("%1: a link; its target's content is published as a plain file").arg(path));
    return true;
}

// A link stands for the file its target is, as that file was read through its own descriptor.
bool TreeScan::resolveLinks()
{
    for (const Link& link : m_Links) {
        const auto target = m_Tree.files.constFind(link.target);
        if (target == m_Tree.files.cend()) {
            m_Error = QStringLiteral("%1: a link to nothing").arg(m_Base + QLatin1Char('/') + link.relative);
            return false;
        }
        SourceFile file = target.value();
        file.path = m_Base + QLatin1Char('/') + link.relative;
        m_Tree.files.insert(link.relative, file);
        m_Tree.links.insert(link.relative, link.text);
    }
    return true;
}

bool TreeScan::copyAndHash(int fd, const QString& path, SourceFile* file)
{
    QString copyPath;
    int copyFd = -1;
    if (!m_StagingDir.isEmpty()) {
        copyPath = m_StagingDir + QStringLiteral("/.partial-%1").arg(s_StagedCount++);
        copyFd = ::open(QFile::encodeName(copyPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (copyFd < 0) {
            m_Error = QStringLiteral("cannot create %1: %2").arg(copyPath, systemError());
            return false;
        }
    }
    Descriptor copy(copyFd);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    std::vector<char> chunk(kChunk);
    qint64 total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || total + got > kMaxSourceFileSize) {
            m_Error = got < 0 ? QStringLiteral("cannot read %1: %2").arg(path, systemError())
                              : QStringLiteral("%1 grew to 4 GiB or more while it was read").arg(path);
            return false;
        }
        if (got == 0)
            break;
        hash.addData(chunk.data(), static_cast<int>(got));
        total += got;
        for (ssize_t written = 0; copy.get() >= 0 && written < got;) {
            const ssize_t put = ::write(copy.get(), chunk.data() + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                m_Error = QStringLiteral("cannot write %1: %2").arg(copyPath, systemError());
                return false;
            }
            written += put;
        }
    }
    file->sha512 = hash.result().toHex();
    file->size = total;
    if (copyPath.isEmpty())
        return true;
    // Files with the same bytes share the first copy; the staging folder is private, so what stands there
    // under a hash was put there by this publish.
    const QString shared = m_StagingDir + QLatin1Char('/') + QString::fromLatin1(file->sha512);
    const QByteArray sharedName = QFile::encodeName(shared);
    struct stat existing { };
    if (::lstat(sharedName.constData(), &existing) == 0) {
        ::unlink(QFile::encodeName(copyPath).constData());
    } else if (::rename(QFile::encodeName(copyPath).constData(), sharedName.constData()) != 0) {
        m_Error = QStringLiteral("cannot rename %1: %2").arg(copyPath, systemError());
        return false;
    }
    file->staged = shared;
    return true;
}

} // namespace

QStringList SourceTree::emptyDirectories() const
{
    QSet<QString> holding;
    const auto markParents = [&holding](const QString& relative) {
        for (QString folder = parentOf(relative); !folder.isEmpty(); folder = parentOf(folder))
            holding.insert(folder);
    };
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        markParents(file.key());
    for (const QString& directory : directories)
        markParents(directory);
    QStringList empty;
    for (const QString& directory : directories) {
        if (!holding.contains(directory))
            empty.append(directory);
    }
    std::sort(empty.begin(), empty.end());
    return empty;
}

void setScanObserver(std::function<void(const QString& relativePath, ScanMoment moment)> observer)
{
    s_Observer = std::move(observer);
}

bool scanSourceTree(const QString& dir, SourceTree* tree, QStringList* warnings, QString* error,
                    const QString& stagingDir)
{
    return TreeScan(dir, stagingDir, warnings).run(tree, error);
}
