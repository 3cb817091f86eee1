#ifndef SINGLEINSTANCECHECKER_H
#define SINGLEINSTANCECHECKER_H

// The single-instance guard of the updater.

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// Keeps a second updater of the same executable and user from running: every updater listens on a
// local socket named after its executable path and the home directory, in a folder only the user
// can write, and a starting one that reaches a listener of the same account hands its message
// over and gives up.
class SingleInstanceChecker : public QObject {
    Q_OBJECT
public:
    explicit SingleInstanceChecker(QObject* parent);
    ~SingleInstanceChecker() override;

    // True when a running updater received the message.
    static bool notifyOtherInstance(const QString& message);

    // The socket's path; empty when the user has no private folder for it.
    static QString serverName();
    static QString socketFolder();
    static QString serverName(const QString& executablePath, const QString& homePath);

    // A message is one short text; anything longer is cut here.
    static constexpr int s_MaxMessageBytes = 1024;

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    bool listen(const QString& name);

    QLocalServer* m_Server;
    QLocalSocket* m_Connection = nullptr;
};

#endif
