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
    // Moves the installed file at destination aside; relative is its path below the installation.
    // Returns the backup's path, or an empty string with the reason in error.
    static QString moveAside(const Configuration& configuration, const QString& destination,
                             const QString& relative, QString* error);
    // The hidden folder, when the session directory lies on another file system; removed with the session.
    static QString hiddenFolder(const Configuration& configuration);
    static void removeHiddenFolder(const Configuration& configuration);
};

#endif
