#ifndef INSTALLEDFILEBACKUP_H
#define INSTALLEDFILEBACKUP_H

#include <QString>

class Configuration;

// Keeps installed files that an update replaces, so that undoing the update brings them back.
// Backups live on the installation's file system (the session directory when it shares that file
// system, else a hidden folder at the installation's root), so that keeping and restoring a file
// are both renames.
class InstalledFileBackup {
public:
    // Keeps a second link (or, where the file system has none, a copy) of the installed file at
    // destination, which stays in place until its replacement is renamed over it; relative is its
    // path below the installation. Returns the backup's path, or an empty string with the reason.
    static QString keep(const Configuration& configuration, const QString& destination, const QString& relative,
                        QString* error);
    // Moves the installed file or directory at destination aside, for a removal that can be undone;
    // a file below a mount point inside the installation is copied aside, then removed. Both
    // record the way back in the session's journal first.
    static QString moveAside(const Configuration& configuration, const QString& destination,
                             const QString& relative, QString* error);
    // The hidden folder, when the session directory lies on another file system; removed with the session.
    static QString hiddenFolder(const Configuration& configuration);
    static void removeHiddenFolder(const Configuration& configuration);
    // Removes the hidden folder when it holds nothing but folders: a backup is never lost.
    static void removeEmptyHiddenFolder(const Configuration& configuration);

private:
    static QString recorded(const QString& destination, const QString& backup, QString* error);
    // The backup's path for relative, its directories made and an earlier attempt's leftover gone.
    static QString preparedPath(const Configuration& configuration, const QString& relative, QString* error);
};

#endif
