#ifndef QC3_RELEASE_PRODUCTINI_H
#define QC3_RELEASE_PRODUCTINI_H

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

extern const QString kClientIniName; // read by the updater's second step
extern const QString kUpdaterIniName; // read by its first step
extern const QString kClientSection;
extern const QString kUpdaterSection;
extern const QString kDeleteSection;
extern const QString kPreinstallSection;
extern const QString kPostinstallSection;
extern const QString kPackedSuffix;
extern const QString kPatchSuffix;
extern const QString kSignatureSuffix;
extern const QString kVersionsAnswerName;
extern const QString kVersionsFolder; // below the tree, holds one folder per version
// Outside any section, where every reader of the format looks for no file: the installed paths
// of the files that had an execute bit, as a list.
extern const QString kExecutablesKey;
// Outside any section too: the version the ini belongs to, which the updater compares with its
// target, so that another version's signed ini cannot stand in for this one's.
extern const QString kVersionKey;
// Outside any section too, additive: the symbolic links of the tree as a list of "PATH::TARGET" (PATH the
// link's installed path, TARGET its relative target, which resolves inside the installation), and the
// empty folders as a list of installed paths. A link's target file is still listed as a file at the
// link's path, so that an updater that does not know the key installs it as today, as a copy.
extern const QString kLinksKey;
extern const QString kFoldersKey;

QString containerKey(const QString& relativePath);
QString patchKey(const QString& relativePath, int fromVersion);
QString joinFields(const QStringList& fields);

// A product ini as the updater reads it: sections, keys and values (a text, or a list of texts
// for install commands). Only files written with QSettings read back exactly: it escapes keys
// and values its own way.
struct ProductIni {
    QMap<QString, QMap<QString, QVariant>> sections;
    QMap<QString, QVariant> outsideSections; // written under [General]

    bool write(const QString& path, QString* error) const;
    bool read(const QString& path, QString* error);
    int keyCount() const;
};

// The keys outside any section that no reader of ours knows.
QStringList unknownKeysOutsideSections(const ProductIni& ini);

#endif
