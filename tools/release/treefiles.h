#ifndef QC3_RELEASE_TREEFILES_H
#define QC3_RELEASE_TREEFILES_H

#include <QByteArray>
#include <QSet>
#include <QString>

// An exclusive lock on a directory (flock on the directory itself, so nothing is written into
// the served tree), held for the life of the object.
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Fails at once when another process holds the lock.
    bool lock(const QString& dir, QString* error);

private:
    int m_Fd = -1;
};

// A directory made by mkdtemp: mode 0700 from its first moment. Removed with its contents when the
// object ends, unless kept.
class PrivateFolder {
public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // `pattern` ends in XXXXXX.
    bool create(const QString& pattern, QString* error);
    const QString& path() const { return m_Path; }
    // `relative` below the folder.
    QString filePath(const QString& relative) const;
    // Creates the folders of `relative` below this folder one at a time, never the folder itself: once a
    // signal removed it, nothing brings it back.
    bool makeParents(const QString& relative, QString* error) const;
    void keep() { m_Path.clear(); }

private:
    QString m_Path;
};

// The folder part of a "/"-separated relative path; empty for a name without one.
QString parentOf(const QString& relativePath);

// Renames atomically and never over an existing file or directory.
bool renameNoReplace(const QString& from, const QString& to, QString* error);

// Creates the directory with mode 0755 (whatever the umask) when it does not exist yet.
bool makeServedDirectory(const QString& path, QString* error);

// Fails with a reason when `path` is not a directory (a link to one counts only for `followLink`)
// or when its group or others may write to it: they could change what the server serves.
bool checkOwnDirectory(const QString& path, bool followLink, QString* error);

// Directories 0755 and files 0644 below `dir`: readable by a web server, writable by nobody
// else. `dir` itself keeps its mode.
bool setPublishedPermissions(const QString& dir, QString* error);

// Renames, or copies and removes the source when the two lie on different file systems.
bool moveFile(const QString& from, const QString& to, QString* error);

// Reads a whole file of at most `limit` bytes.
bool readFileLimited(const QString& path, qint64 limit, QByteArray* bytes, QString* error);

// Writes beside the destination and renames into place, with mode 0644.
bool writeFileReplacing(const QString& path, const QByteArray& bytes, QString* error);

// Compares two directory trees entry by entry (type, name and content). Files whose relative
// path is in `skipContent` are compared by presence only. `difference` names the first
// difference found; an empty text means equal.
bool compareTrees(const QString& left, const QString& right, const QSet<QString>& skipContent, QString* difference,
                  QString* error);

#endif
