// Plans a publish: what each file of a section becomes (packed, reused, patched from which earlier version)
// and the rules the sources must keep before any work starts.
#ifndef QC3_RELEASE_PUBLISHPLAN_H
#define QC3_RELEASE_PUBLISHPLAN_H

#include "commandline.h"
#include "productini.h"
#include "sourcetree.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

// What a user of an earlier version needs for a file, where no patch index applies.
enum EarlierState : qint64 { Unchanged = -1, Absent = -2, NoPatch = -3 };

// A container of another version in the tree.
struct PublishedContainer {
    QString path;
    QByteArray sha512;
    qint64 size = 0;
};

// One patch to make; the job leaves it in the scratch space.
struct PatchWork {
    int fromVersion = 0;
    const SourceFile* old = nullptr;
    QString file; // empty when no patch could be made
    QByteArray sha512;
    qint64 size = 0;
    QString problem;
    bool unavailable = false;
};

// One file of a section: its container (packed or reused) and its patches.
struct FileWork {
    QString relativePath;
    const SourceFile* source = nullptr;
    QString container; // in the version folder
    PublishedContainer reuse;
    FileWork* twin = nullptr; // a file of this publish with the same bytes, packed instead
    QMap<int, qint64> earlierState; // an EarlierState, or the index of the patch
    QList<PatchWork> patches;
    struct {
        QByteArray sha512;
        qint64 size = 0;
    } packed;
    bool reused = false;
};

// What one download of the report is.
struct Download {
    QString key;
    QByteArray sha512;
    qint64 size = 0;
};

// A file's figures for the closing report. fromEarlier holds, per earlier version, the size of the
// patch or an EarlierState.
struct PublishedFile {
    QString relativePath;
    qint64 size = 0;
    Download packed;
    QMap<int, qint64> fromEarlier;
    QMap<int, Download> patches; // what a user of that version downloads instead of the packed file
};

struct Section {
    QString name;
    QList<int> earlierNumbers;
    QList<FileWork> work;
    QList<PublishedFile> files;
};

// Containers by the SHA-512 and size of the file each holds (fileIdentity).
using PublishedContainers = QHash<QByteArray, PublishedContainer>;
QByteArray fileIdentity(const QByteArray& sha512, qint64 size);

// Reads a version's product ini; false unless it is signed by the key of this publish.
using SignedIniReader = std::function<bool(const QString& folder, const QString& name, ProductIni* ini)>;

// The containers that the signed inis of the versions below `versionsRoot` list, but `skippedFolder`'s.
PublishedContainers findPublishedContainers(const QString& versionsRoot, const QString& skippedFolder,
                                            const SignedIniReader& read);

void planSection(const SourceTree& current, const QList<EarlierVersion>& earlier,
                 const QList<SourceTree>& earlierTrees, const PublishedContainers& published, Section* section);

// The client folder must hold the updater's files with the same bytes.
bool checkUpdaterInClient(const SourceTree& client, const SourceTree& updater, const PublishOptions& options,
                          QString* error);

// No download key or updater file may be taken twice, nor be a file and a directory at once.
bool checkNameConflicts(const PublishOptions& options, const SourceTree& client, const QList<SourceTree>& clientFrom,
                        const SourceTree& updater, const QList<SourceTree>& updaterFrom, QString* error);

// The files of the earlier versions that the current one no longer has.
bool findDeletedPaths(const SourceTree& client, const QList<EarlierVersion>& earlier,
                      const QList<SourceTree>& earlierTrees, QStringList* paths, QString* error);

#endif
