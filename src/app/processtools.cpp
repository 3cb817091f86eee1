/*
 * Builds the path of the next program from a directory and starts it: the client through its run
 * script, and the new updater as the `update` file of the given directory, either detached or as a
 * child the caller waits on. Before an updater start the file must exist, and a failure shows as
 * false or null. The client start has no such check, and its result is dropped.
 */
#include "processtools.h"

#include "configuration.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

void ProcessTools::startQc3Client(const QString& installDir)
{
    qDebug() << "startQc3Client";
    // With installDir "/opt/q" the script is "/opt/q/qc3client_runscript.sh", started in "/opt/q"
    // with no arguments.
    startQc3Client_linux(installDir + QLatin1Char('/') + Configuration::runScriptName(), installDir);
}

bool ProcessTools::startClientUpdater(const QString& directory, const QStringList& arguments,
                                      const QProcessEnvironment& environment)
{
    qDebug() << "startClientUpdater" << directory << arguments;
    return startNewUpdater_linux(directory + QStringLiteral("/update"), arguments, directory, environment);
}

QProcess* ProcessTools::runClientUpdater(const QString& directory, const QStringList& arguments,
                                         const QProcessEnvironment& environment, QObject* parent)
{
    const QString updater = directory + QStringLiteral("/update");
    qDebug() << "runClientUpdater" << updater << arguments;
    // A missing file gives null before any QProcess is created, the same result the caller gets
    // from a failed start.
    if (!QFileInfo::exists(updater))
        return nullptr;
    auto* process = new QProcess(parent);
    // The child's output goes straight to this process's standard output and error, and nothing is
    // buffered for reading here.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setWorkingDirectory(directory);
    process->setProcessEnvironment(environment);
    process->start(updater, arguments);
    // waitForStarted blocks for up to its default 30 seconds. The failed process is deleted here,
    // so a null result never leaves an object behind under parent.
    if (!process->waitForStarted()) {
        qDebug() << "Failed to start" << updater << process->errorString();
        delete process;
        return nullptr;
    }
    return process;
}

void ProcessTools::startQc3Client_linux(const QString& runScript, const QString& workingDirectory)
{
    qDebug() << "starting " << runScript;
    QProcess::startDetached(runScript, QStringList(), workingDirectory);
}

bool ProcessTools::startNewUpdater_linux(const QString& updater, const QStringList& arguments,
                                         const QString& workingDirectory, const QProcessEnvironment& environment)
{
    qDebug() << "startNewUpdater_linux" << updater;
    if (!QFileInfo::exists(updater)) {
        qDebug() << "Failed to find" << updater;
        return false;
    }
    qDebug() << "starting" << updater;
    QProcess process;
    process.setProgram(updater);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    process.setProcessEnvironment(environment);
    // startDetached on the configured object uses the program, arguments, directory and
    // environment set above. The local QProcess can go out of scope while the started program
    // keeps running.
    return process.startDetached();
}
