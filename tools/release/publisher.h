#ifndef QC3_RELEASE_PUBLISHER_H
#define QC3_RELEASE_PUBLISHER_H

#include "binpatchcommand.h"
#include "commandline.h"
#include "productini.h"
#include "rsakey.h"
#include "sourcetree.h"

#include <QMap>
#include <QTemporaryDir>

#include <memory>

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
    struct PublishedFile {
        QString relativePath;
        qint64 size = 0;
        qint64 packedSize = 0;
        QMap<int, qint64> fromEarlier;
    };
    struct Section {
        QString name;
        QList<int> earlierNumbers;
        QList<PublishedFile> files;
    };

    bool prepare();
    bool prepareTree();
    bool scanEarlier(const QList<EarlierVersion>& earlier, QList<SourceTree>* trees);
    bool buildSection(const SourceTree& current, const QList<EarlierVersion>& earlier,
                      const QList<SourceTree>& earlierTrees, Section* section, QMap<QString, QVariant>* lines);
    bool packFile(const QString& sectionName, const QString& relativePath, const SourceFile& source,
                  PublishedFile* published, QMap<QString, QVariant>* lines);
    qint64 makePatch(const QString& sectionName, const QString& relativePath, const SourceFile& source,
                     const SourceFile& old, int fromVersion, qint64 packedSize, QMap<QString, QVariant>* lines);
    bool addDeleteLines();
    bool addInstallCommands();
    bool checkNameConflicts();
    bool writeSignedIni(const QString& name, const ProductIni& ini);
    bool readVersionsAnswer();
    bool placeVersionFolder();
    bool existingFolderMatches(const QString& folder, bool* matches);
    void printTable() const;

    QString stagingPath(const QString& relative) const;
    QString scratchPath(const QString& name) const;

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
    std::unique_ptr<QTemporaryDir> m_Staging;
    ProductIni m_ClientIni;
    ProductIni m_UpdaterIni;
    QMap<QString, QByteArray> m_SignedIniBytes;
    Section m_ClientSection;
    Section m_UpdaterSection;
    qint64 m_CommandFilesSize = 0;
    qint64 m_IniDownloadSize = 0;
    int m_FileCount = 0;
    int m_FileNumber = 0;
    bool m_PatchesUnavailableTold = false;
    bool m_AlreadyPublished = false;
};

#endif
