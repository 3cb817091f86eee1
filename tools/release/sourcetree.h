// Reads the files of one version of a product from disk, each through a descriptor checked to be the entry seen.
#ifndef QC3_RELEASE_SOURCETREE_H
#define QC3_RELEASE_SOURCETREE_H

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

struct SourceFile {
    QString path; // on disk, for messages
    QString staged; // a private copy of the bytes that were hashed; every later read uses it (empty: none made)
    qint64 size = 0;
    QByteArray sha512; // lowercase hexadecimal
    bool executable = false; // any execute bit
};

// The files of one version of a product, by path relative to its directory ("/"-separated).
struct SourceTree {
    QMap<QString, SourceFile> files;
    QSet<QString> directories;
    QMap<QString, QString> links; // the links among `files`, by path, each to its target relative to its folder

    // The directories that hold nothing.
    QStringList emptyDirectories() const;
};

// The formats of the tree (the container, the patches and the updater's sizes) carry files below 4 GiB.
constexpr qint64 kMaxSourceFileSize = (qint64(1) << 32) - 1;

// Walks `dir` from a directory descriptor: every entry is opened with O_NOFOLLOW below the descriptor of its
// folder and checked with fstat to be what was listed (a regular file or folder, the same device and inode),
// and read only through that descriptor. With `stagingDir` each file's bytes are copied there while they are
// hashed (files with the same bytes share one copy), so that packing and patching read exactly what was
// hashed. Folders that another user, the group or others may write are refused: they could swap an entry.
// Symbolic links to files inside `dir` are taken as copies of their target (the updater installs plain
// files); links that lead outside `dir`, links to directories, dangling links and special files are refused,
// as are files of 4 GiB or more.
bool scanSourceTree(const QString& dir, SourceTree* tree, QStringList* warnings, QString* error,
                    const QString& stagingDir = QString());

// Where a scan stands for one entry, for tests that change the folder at that moment.
enum class ScanMoment {
    Listed, // the entry was listed and its type seen; nothing of it is open
    Opened, // its descriptor is open and checked; nothing has been read
};
void setScanObserver(std::function<void(const QString& relativePath, ScanMoment moment)> observer);

bool hashFile(const QString& path, QByteArray* sha512, qint64* size, QString* error);
QByteArray sha512Hex(const QByteArray& bytes);

// Empty when the product ini and the updater can carry the path, else the reason.
QString unusableRelativePath(const QString& relativePath);

#endif
