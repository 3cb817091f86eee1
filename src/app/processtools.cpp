#include "processtools.h"

#include "configuration.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

void ProcessTools::startQc3Client(const QString& installDir)
{
    qDebug() << "startQc3Client";
    startQc3Client_linux(installDir + QLatin1Char('/') + Configuration::runScriptName(), installDir);
}

bool ProcessTools::startClientUpdater(const QString& directory, const QStringList& arguments)
{
    qDebug() << "startClientUpdater" << directory << arguments;
    return startNewUpdater_linux(directory + QStringLiteral("/update"), arguments, directory);
}

void ProcessTools::startQc3Client_linux(const QString& runScript, const QString& workingDirectory)
{
    qDebug() << "starting " << runScript;
    QProcess::startDetached(runScript, QStringList(), workingDirectory);
}

bool ProcessTools::startNewUpdater_linux(const QString& updater, const QStringList& arguments,
                                         const QString& workingDirectory)
{
    qDebug() << "startNewUpdater_linux" << updater;
    if (!QFileInfo::exists(updater)) {
        qDebug() << "Failed to find" << updater;
        return false;
    }
    qDebug() << "starting" << updater;
    return QProcess::startDetached(updater, arguments, workingDirectory);
}
