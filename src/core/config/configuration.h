#ifndef CONFIGURATION_H
#define CONFIGURATION_H

#include "updateversions.h"

#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

// The parameters of one updater run: client type, target version, channel, directories, proxy and
// parallel transfers. When no version is given it asks the version server and emits ready().
class Configuration : public QObject {
    Q_OBJECT
public:
    Configuration();

    bool parseCommandLineOptions();
    bool parseCommandLineOptions(const QStringList& args);
    void getUpdateChannel();
    bool getDefaultParameters();
    bool parseClientArguments(const QStringList& args, int index);
    bool setVersionNumber(const QString& text, const QString& errorFormat);
    // Sets the session and installation directories; the installation is checked before anything
    // is written (fatalError otherwise).
    bool initalizeStart(const QString& tempDir, const QString& installDir);
    // An installation directory is absolute, exists, is not the root, and (for step two, which
    // finds it in its session record) holds a regular file "update".
    static bool checkInstallationDir(const QString& path, bool holdsUpdater, QString* reason);
    bool createTempDir();
    void readNetworkSettings();

    static QString configDir();
    static QString defaultClientType(bool clientUpdate);
    static QString runScriptName();
    static QString defaultUpdateUrl();
    static QPair<QString, QString> channelVersion(const UpdateVersions& versions, int channel);

    bool m_Ready = false;
    bool m_ClientUpdate = false;
    int m_Channel = 0;
    QString m_ClientType;
    int m_VersionNr = 0;
    // The version its own signed product ini names, once that ini passed its checks; 0 for an
    // ini released before inis named their version. This, not the answer's number, is recorded.
    int m_SignedIniVersion = 0;
    QString m_VersionString;
    QString m_TempDir;
    QString m_InstallDir;
    QString m_Proxy;
    int m_Streams = 6;
    // How long an install command may run before it is stopped and counts as failed
    // ([update] commandtimeout= in update.ini, in seconds).
    int m_CommandTimeLimitMs = 10 * 60 * 1000;

    static QString s_UpdateUrl;

signals:
    void ready();
    void fatalError(QString errorMessage);
    void message(QString message);
    // The version server gave no answer; the app tells the user and ends the program with 0.
    void versionQueryFailed();

public slots:
    void on_updateAvailable(UpdateVersions versions);

private:
    // A target named on the command line may lie below the installed version: an administrator's
    // choice, which the log records.
    void logDeliberateDowngrade() const;
};

#endif
