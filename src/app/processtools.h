#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H

#include <QString>
#include <QStringList>

// Hands over to the next program at the end of a run: the new updater after step one, the client
// after step two. Both are started detached, in their own directory and with this process's
// environment, and outlive the updater. A client that fails to start is only logged; a new updater
// that cannot be started is reported, since the update stops there.
class QObject;
class QProcess;

class ProcessTools {
public:
    static void startQc3Client(const QString& installDir);
    static bool startClientUpdater(const QString& directory, const QStringList& arguments);
    // The new updater as a child whose end the caller waits for, its output on ours; null when it
    // could not be started.
    static QProcess* runClientUpdater(const QString& directory, const QStringList& arguments, QObject* parent);

private:
    static void startQc3Client_linux(const QString& runScript, const QString& workingDirectory);
    static bool startNewUpdater_linux(const QString& updater, const QStringList& arguments,
                                      const QString& workingDirectory);
};

#endif
