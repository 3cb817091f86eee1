// Writes the two product inis of a version into its staging folder: the file and patch lines of each section,
// delete lines, install commands, the executables and the version, each ini packed and signed.
#ifndef QC3_RELEASE_PUBLISHINI_H
#define QC3_RELEASE_PUBLISHINI_H

#include "publishplan.h"

#include <QMap>

class PrivateFolder;
class RsaKey;

class ProductIniWriter {
public:
    ProductIniWriter(const PrivateFolder& staging, const QString& scratch);

    // The lines of a section whose jobs have run; moves each patch smaller than its container into the
    // staging folder and records the files' figures for the report.
    bool addSection(Section* section, ProductIni* ini);
    bool addInstallCommands(const PublishOptions& options, ProductIni* clientIni, ProductIni* updaterIni);
    static void addDeleteLines(const QStringList& paths, ProductIni* ini);
    static void addExecutables(const SourceTree& tree, ProductIni* ini);
    // The links and the empty folders of the tree, for updaters that install them exactly.
    static void addLinksAndFolders(const SourceTree& tree, ProductIni* ini);
    // Packs `ini` as NAME._lzma2_ and signs it (NAME.sig) in the staging folder.
    bool writeSigned(const QString& name, const ProductIni& ini, const RsaKey& key);

    // What every publish's users download whatever they have: the signed inis and the install programs.
    qint64 iniDownloadSize() const { return m_IniDownloadSize; }
    qint64 commandFilesSize() const { return m_CommandFilesSize; }
    int reusedContainers() const { return m_ReusedContainers; }
    // The patches that could not be made, by what they would have patched.
    const QStringList& wholeFiles() const { return m_WholeFiles; }
    // The bytes of each signed ini, by name.
    const QMap<QString, QByteArray>& signedIniBytes() const { return m_SignedIniBytes; }

private:
    bool listPatch(const QString& sectionName, const FileWork& work, const PatchWork& patch,
                   QMap<QString, QVariant>* lines);

    const PrivateFolder& m_Staging;
    QString m_Scratch;
    QMap<QString, QByteArray> m_SignedIniBytes;
    qint64 m_IniDownloadSize = 0;
    qint64 m_CommandFilesSize = 0;
    int m_ReusedContainers = 0;
    QStringList m_WholeFiles;
    bool m_PatchesUnavailableTold = false;
};

#endif
