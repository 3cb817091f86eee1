#ifndef STAGEDFILE_H
#define STAGEDFILE_H

#include <QString>

#include <sys/types.h>

// Files are written beside their destination and renamed into place, so that the destination
// holds the old or the new file at every instant. A process killed in between leaves only its
// temporary file, which the next run removes.
class StagedFile {
public:
    // Copies source into place at destination with the given mode. Returns the system's error
    // text, empty on success.
    static QString copyIntoPlace(const QString& source, const QString& destination, mode_t mode);
    // The mode a replacement of destination gets: the installed file's, never writable by others,
    // or fallback when nothing is installed there.
    static mode_t replacementMode(const QString& destination, mode_t fallback);
    // Names of the temporary files this updater's writers make (the patch engine's included).
    static bool isTemporaryName(const QString& name);
    // Removes such files from directory (not below it) when they are regular files of this user.
    // Returns how many it removed.
    static int removeTemporaries(const QString& directory);
};

#endif
