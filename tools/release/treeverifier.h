/*
 * Declares TreeVerifier, which is built from VerifyOptions and then driven through its single
 * public run() call, with every check kept private. The members tie the checks together: a signing
 * key, a patch command and a scratch directory, sets of names gathered across sections, and
 * counters of problems, files and patches. The include guard stops the declaration from being read
 * twice in one translation unit.
 */
#ifndef QC3_RELEASE_TREEVERIFIER_H
#define QC3_RELEASE_TREEVERIFIER_H

#include "binpatchcommand.h"
#include "commandline.h"
#include "productini.h"
#include "rsakey.h"
#include "versionsinfo.h"

#include <QHash>
#include <QSet>
#include <QTemporaryDir>

// Checks one version of an update server tree the way the updater will read it, and reports
// every problem it finds.
class TreeVerifier {
public:
    // Marked explicit, so a VerifyOptions value never converts to a TreeVerifier implicitly.
    explicit TreeVerifier(const VerifyOptions& options);
    int run();

private:
    struct FileLine {
        QString key;
        QStringList fields;
    };

    void problem(const QString& where, const QString& what);
    bool checkIni(const QString& name, ProductIni* ini);
    bool readSignedIni(const QString& folder, const QString& name, const QString& label, ProductIni* ini);
    void checkEarlierFiles(const QString& name, const QString& option, const QList<EarlierVersion>& earlier);
    void checkIniSections(const QString& name, const ProductIni& ini, const QList<EarlierVersion>& earlier);
    void checkClientTakesIni(const QString& label, const QString& packed, const QString& plain);
    void checkFileSection(const QString& where, const QString& section, const QMap<QString, QVariant>& lines,
                          const QList<EarlierVersion>& earlier);
    bool checkListedFile(const QString& where, const QString& relative, const QStringList& fields);
    void checkUnpacked(const QString& where, const QString& relative, const QStringList& fields);
    void checkPatch(const QString& where, const QString& relative, const QStringList& fields,
                    const QString& resultSha512, const QList<EarlierVersion>& earlier);
    void checkDeleteSection(const QString& where, const QMap<QString, QVariant>& lines);
    void checkCommandSection(const QString& where, const QMap<QString, QVariant>& lines);
    void checkUpdaterKept(const ProductIni& updaterIni, const ProductIni& clientIni);
    void checkLinksAndFolders(const QString& name, const ProductIni& ini);
    void checkUnlistedFiles();
    void checkVersionsAnswer();
    void checkVersionsAnswerSignature(const QString& path, const QByteArray& bytes,
                                      const quillcast::VersionsInfo& info);
    QByteArray earlierFileHash(const QString& path);

    VerifyOptions m_Options;
    RsaKey m_Key;
    BinpatchCommand m_Binpatch;
    // QTemporaryDir removes its directory and contents when destroyed by default, so anything
    // written there lasts only as long as the verifier.
    QTemporaryDir m_Scratch;
    QString m_VersionFolder;
    // QSet holds each string once, so inserting a duplicate name leaves these sets unchanged.
    QSet<QString> m_Listed;
    QSet<QString> m_UpdaterPlainKeys;
    QSet<QString> m_ClientPlainKeys;
    QHash<QString, QByteArray> m_EarlierHashes;
    // Default member initializers give these counters zero unless the constructor's initializer
    // list sets them otherwise.
    int m_Problems = 0;
    int m_FilesChecked = 0;
    int m_PatchesApplied = 0;
    int m_PatchesByHash = 0;
    // Starts false through the same default member initializer.
    bool m_ApplyUnavailableTold = false;
};

#endif
