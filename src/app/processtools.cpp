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

void ProcessTools::startClientUpdater(const QString& directory, const QStringList& arguments)
{
    qDebug() << "startClientUpdater" << directory << arguments;
    startNewUpdater_linux(directory + QStringLiteral("/update"), arguments, directory);
}

void ProcessTools::startQc3Client_linux(const QString& runScript, const QString& workingDirectory)
{
    qDebug() << "starting " << runScript;
    QProcess::startDetached(runScript, QStringList(), workingDirectory);
}

void ProcessTools::startNewUpdater_linux(const QString& updater, const QStringList& arguments,
                                         const QString& workingDirectory)
{
    qDebug() << "startNewUpdater_linux" << updater;
    if (!QFileInfo::exists(updater)) {
        qDebug() << "Failed to find" << updater;
        return;
    }
    qDebug() << "starting" << updater;
    QProcess::startDetached(updater, arguments, workingDirectory);
}
