#ifndef DOWNLOADREPLACELISTS_H
#define DOWNLOADREPLACELISTS_H

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// The work lists of one update, made by the install plan from the product ini.

struct DownloadData {
    QString section;
    QString name;
    QString sha512;
    quint64 size = 0;
    // The file as the user knows it, and whether a patch brings it; for what the user is shown.
    QString installedPath;
    bool patch = false;
};

struct ReplaceData {
    QString section;
    QString name;
    // Empty and 0 for files downloaded in their installed form.
    QString fileSha512;
    quint64 fileSize = 0;
    QString targetPath;
    // Empty when the whole file is downloaded.
    QString patchName;
    // Named by the product ini's list of executable files (the key "executables" outside any
    // section): installed rwxr-xr-x.
    bool executable = false;
};

struct DeleteData {
    QString path;
    bool recursive = false;
};

struct InstallCommandData {
    QString command;
    QStringList arguments;
    bool required = true;
};

struct DownloadReplaceLists {
    QList<DownloadData> downloads;
    QList<ReplaceData> replaces;
    QList<DeleteData> deletes;
    QList<InstallCommandData> preInstalls;
    QList<InstallCommandData> postInstalls;
};

Q_DECLARE_METATYPE(DownloadReplaceLists)

#endif
