#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Hands over to the next program at the end of a run: the new updater after step one, the client
// after step two. Both are started detached, in their own directory, and outlive the updater; the
// new updater gets the environment the caller gives (it carries the installation lock), the client
// this process's own. A client that fails to start is only logged; a new updater
// that cannot be started is reported, since the update stops there.
class QObject;
class QProcess;

class ProcessTools {
public:
    static void startQc3Client(const QString& installDir);
    static bool startClientUpdater(const QString& directory, const QStringList& arguments,
                                   const QProcessEnvironment& environment);
    // The new updater as a child whose end the caller waits for, its output on ours; null when it
    // could not be started.
    static QProcess* runClientUpdater(const QString& directory, const QStringList& arguments,
                                      const QProcessEnvironment& environment, QObject* parent);

private:
    static void startQc3Client_linux(const QString& runScript, const QString& workingDirectory);
    static bool startNewUpdater_linux(const QString& updater, const QStringList& arguments,
                                      const QString& workingDirectory, const QProcessEnvironment& environment);
};

#endif
