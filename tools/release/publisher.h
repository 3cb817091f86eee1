#ifndef QC3_RELEASE_PUBLISHER_H
#define QC3_RELEASE_PUBLISHER_H

#include "binpatchcommand.h"
#include "commandline.h"
#include "productini.h"
#include "rsakey.h"
#include "sourcetree.h"
#include "treefiles.h"

#include <QHash>
#include <QMap>
#include <QTemporaryDir>

// Writes one version into the update server tree: TREE/updater-images/client/N/ with the two
// signed product inis, the packed files and the patches in their section folders, and the
// version answer TREE/qc3-client-2. The folder is assembled beside its destination and renamed
// into place at the end; an existing folder is never changed.
class Publisher {
public:
    explicit Publisher(const PublishOptions& options);
    int run();

private:
    // A file's figures for the closing table. fromEarlier holds, per earlier version, the size
    // of the patch or one of the states below.
    enum EarlierState : qint64 { Unchanged = -1, Absent = -2, NoPatch = -3 };
    struct Download {
        QString key;
        QByteArray sha512;
        qint64 size = 0;
    };
    struct PublishedFile {
        QString relativePath;
        qint64 size = 0;
        Download packed;
        QMap<int, qint64> fromEarlier;
        QMap<int, Download> patches; // what a user of that version downloads instead of the packed file
    };
    // A container of another version in the tree, by the SHA-512 and size of the file it holds.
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
    struct Section {
        QString name;
        QList<int> earlierNumbers;
        QList<FileWork> work;
        QList<PublishedFile> files;
    };

    bool prepare();
    bool prepareTree();
    void warnAboutDebugSections(const SourceTree& tree);
    bool checkUpdaterInClient();
    bool scanEarlier(const QList<EarlierVersion>& earlier, QList<SourceTree>* trees);
    bool removeStaleStaging();
    bool makeStaging();
    void findPublishedContainers();
    bool readPublishedIni(const QString& folder, const QString& name, ProductIni* ini);
    void planSection(const SourceTree& current, const QList<EarlierVersion>& earlier,
                     const QList<SourceTree>& earlierTrees, Section* section);
    bool runJobs();
    bool packJob(FileWork& work, const QString& container, const QString& scratchName, QString* error);
    bool placeTwins(QString* error);
    bool reuseContainer(const PublishedContainer& published, const QString& container);
    void patchJob(const FileWork& work, PatchWork* patch, const QString& scratchName);
    bool assembleSection(Section* section, QMap<QString, QVariant>* lines);
    bool listPatch(const QString& sectionName, const FileWork& work, const PatchWork& patch,
                   QMap<QString, QVariant>* lines);
    void addExecutables(const SourceTree& tree, ProductIni* ini);
    bool addDeleteLines();
    bool addInstallCommands();
    bool checkNameConflicts();
    bool writeSignedIni(const QString& name, const ProductIni& ini);
    bool readVersionsAnswer();
    bool placeVersionFolder();
    void takeOutVersionFolder();
    bool previousAnswerSigned() const;
    bool existingFolderMatches(const QString& folder, bool* matches);
    qint64 downloadFor(int number) const;
    void printTable() const;

    QString stagingPath(const QString& relative) const;
    bool makeStagingParent(const QString& relative, QString* error) const;
    QString scratchPath(const QString& name) const;
    QString sourcesPath() const;

    PublishOptions m_Options;
    RsaKey m_Key;
    BinpatchCommand m_Binpatch;
    SourceTree m_Client;
    SourceTree m_Updater;
    QList<SourceTree> m_ClientFrom;
    QList<SourceTree> m_UpdaterFrom;
    QString m_VersionsRoot;
    QString m_VersionFolder;
    QString m_AnswerPath;
    QByteArray m_PreviousAnswer;
    QTemporaryDir m_Scratch;
    PrivateFolder m_Staging;
    ProductIni m_ClientIni;
    ProductIni m_UpdaterIni;
    QMap<QString, QByteArray> m_SignedIniBytes;
    Section m_ClientSection;
    Section m_UpdaterSection;
    qint64 m_CommandFilesSize = 0;
    qint64 m_IniDownloadSize = 0;
    QHash<QByteArray, PublishedContainer> m_PublishedContainers;
    int m_ReusedContainers = 0;
    bool m_PatchesUnavailableTold = false;
    QStringList m_WholeFiles; // patches that could not be made, by what they would have patched
    bool m_AlreadyPublished = false;
};

#endif
