#ifndef UPDATEINIDATA_H
#define UPDATEINIDATA_H

#include <QString>

// The session record (group "current") of the update.ini beside the running updater. Writing keeps
// every group and key that this program does not know.
class UpdateIniData {
public:
    static QString iniPath();
    // True only for a complete record whose directory still exists; outputs are set only then.
    static bool get(int* version, QString* type, QString* dir, QString* qc3dir);
    static bool modify(int version, const QString& dir, const QString& qc3dir, const QString& type);
    // Writes the record for the second step into directory's update.ini, with the user's channel and
    // network settings, which the second step reads beside itself.
    static bool modifyTempIni(const QString& directory);
    // Ends the session record of the update.ini at path (default: beside the running updater), or
    // only when it names session dir if one is given; the user's own settings stay, and a file left
    // empty goes.
    static void removeRecord(const QString& path = iniPath(), const QString& dir = QString());

    // The version the last successful update installed (group "installed" of the installation's
    // update.ini at path); 0 when none is recorded. Lower targets from the version server are
    // refused.
    static int installedVersion(const QString& path = iniPath());
    static bool recordInstalledVersion(int version, const QString& path = iniPath());
    // The issue time (seconds since 1970 UTC) of the newest signed version answer accepted here
    // (group "answer"); 0 when none. Older answers are refused as replays.
    static qint64 acceptedAnswerIssued(const QString& path = iniPath());
    static bool recordAcceptedAnswer(qint64 issued, const QString& path = iniPath());
};

#endif
