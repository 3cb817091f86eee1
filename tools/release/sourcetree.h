#ifndef QC3_RELEASE_SOURCETREE_H
#define QC3_RELEASE_SOURCETREE_H

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

struct SourceFile {
    QString path; // on disk
    qint64 size = 0;
    QByteArray sha512; // lowercase hexadecimal
    bool executable = false; // any execute bit
};

// The files of one version of a product, by path relative to its directory ("/"-separated).
struct SourceTree {
    QMap<QString, SourceFile> files;
    QSet<QString> directories;
};

// Symbolic links to files inside `dir` are taken as copies of their target (the updater installs
// plain files); links that lead outside `dir`, links to directories, dangling links and special
// files are refused.
bool scanSourceTree(const QString& dir, SourceTree* tree, QStringList* warnings, QString* error);

bool hashFile(const QString& path, QByteArray* sha512, qint64* size, QString* error);
QByteArray sha512Hex(const QByteArray& bytes);

// Empty when the product ini and the updater can carry the path, else the reason.
QString unusableRelativePath(const QString& relativePath);

#endif
