#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include <QObject>
#include <QString>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QTimer;

// One update session of this process: prepares it (continuing or cleaning up an interrupted one),
// runs the main task, relays its progress and texts, polls the download figures once a second and
// removes the session's files after success.
class UpdateEngine : public QObject {
    Q_OBJECT
public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

    UpdateEngine(Configuration* config, QObject* parent);

    bool initialize();
    bool startUpdate();
    bool isActive() const;
    void clearCanceledSession();
    int state() const { return m_State; }

    static void removeQt4Files(const QString& directory);
    static void removeOldFiles(const QString& directory);
    static void removeDirContents(const QString& path);

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(double doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed, bool downloading);
    void message(QString message);
    void updateFinished();
    // The user cancelled the session.
    void updateCanceled();
    // The session failed; cause is the first reason, in the words of the task that failed.
    void updateFailed(QString cause);
    // An install command asked for a restart; the window asks the user.
    void rebootRequested();
    // The installed file the session works on now.
    void currentFile(QString installedPath);

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    void cleanup();
    void removeSessionDirectory(const QString& dir, bool reportResult);

    int m_State = PRE_INIT;
    Configuration* m_Config;
    MainTaskSpecification* m_Task = nullptr;
    QTimer* m_Timer;
    QNetworkAccessManager* m_NetworkManager;
};

#endif
