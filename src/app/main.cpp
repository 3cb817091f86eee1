#include "commandline.h"
#include "configuration.h"
#include "enginelogsink.h"
#include "installationlock.h"
#include "logfile.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "terminationsignals.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <google/protobuf/stubs/common.h>

#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

// The installation a process works on: its own folder in step one, the one its session record
// names in step two (empty when there is no such record).
QString installationOf(bool stepTwo, const QString& directory)
{
    if (!stepTwo)
        return directory;
    int version = 0;
    QString sessionDir;
    QString installation;
    return UpdateIniData::get(&version, nullptr, &sessionDir, &installation) ? installation : QString();
}

// Before the window exists, the log and standard error are all there is.
void report(const QString& text)
{
    qWarning().noquote() << text;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: nothing may change the environment while another thread reads it.
    InstallationLock::claimHandOverVariable();
    // Each pool thread would otherwise keep an allocation arena of its own, and what one frees the
    // others cannot reuse: a session of many files then holds several arenas' worth of free memory.
    ::mallopt(M_ARENA_MAX, 2);
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // Decided before anything is read, written or shown (--help needs no display): only the forms
    // of a run start one.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QString problem;
    switch (CommandLine::classify(arguments, &problem)) {
    case CommandLine::Run:
        break;
    case CommandLine::Help:
        std::fputs(CommandLine::usage().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Version:
        std::fputs(CommandLine::version().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Invalid:
        std::fprintf(stderr, "update: %s\n\n%s", problem.toLocal8Bit().constData(),
                     CommandLine::usage().toLocal8Bit().constData());
        return 2;
    }
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    LogFile::instance();
    qInstallMessageHandler(messageHandler);
    installEngineLogSink();
    auto app = std::make_unique<QApplication>(argc, argv);

    const QString directory = QCoreApplication::applicationDirPath();
    qDebug() << "Quillcast updater started";
    // Before anything is written: the installation is checked and locked for this process alone.
    const bool stepTwo = QCoreApplication::arguments().value(1) == QLatin1String("--clientupdate");
    const QString installation = installationOf(stepTwo, directory);
    QString reason;
    if (!Configuration::checkInstallationDir(installation, stepTwo, &reason)) {
        report(QStringLiteral("Cannot update the installation '%1': %2").arg(installation, reason));
        return 1;
    }
    // What this process creates is never writable by others unless the installation's own folder
    // is, whatever umask it was started with.
    ::umask((S_IWGRP | S_IWOTH) & ~InstallationLock::allowedWriteBits(installation));
    InstallationLock lock;
    switch (lock.acquire(installation, &reason)) {
    case InstallationLock::Acquired:
        break;
    case InstallationLock::HeldElsewhere:
        report(QStringLiteral("Another updater is working on '%1'").arg(installation));
        if (!stepTwo && !MainWindow::unattended())
            SingleInstanceChecker::notifyOtherInstance(QStringLiteral("#"));
        // Nothing was updated: a script must not read this as success.
        return stepTwo ? 1 : (MainWindow::unattended() ? MainWindow::ExitOtherUpdater : 0);
    case InstallationLock::Failed:
        report(QStringLiteral("Cannot lock the installation '%1': %2").arg(installation, reason));
        return 1;
    }
    UpdateEngine::removeQt4Files(directory);
    for (const QString& sub : {QString(), QStringLiteral("/old"), QStringLiteral("/imageformats"),
                               QStringLiteral("/accessible"), QStringLiteral("/sqldrivers")})
        UpdateEngine::removeOldFiles(directory + sub);
    QDir(directory).rmdir(QStringLiteral("old"));
    qDebug() << "Removing old files done";

    if (SingleInstanceChecker::notifyOtherInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return MainWindow::unattended() ? MainWindow::ExitOtherUpdater : 0;
    }

    // Compiled in: the first step of a new installation has no "translations" folder yet.
    const QString locale = QLocale::system().name();
    auto translator = std::make_unique<QTranslator>();
    translator->load(QStringLiteral("update_") + locale, QStringLiteral(":/translations"));
    QCoreApplication::installTranslator(translator.get());
    auto qtTranslator = std::make_unique<QTranslator>();
    qtTranslator->load(QStringLiteral("qt_") + locale, QStringLiteral(":/translations"));
    QCoreApplication::installTranslator(qtTranslator.get());

    auto configuration = std::make_unique<Configuration>();
    auto window = std::make_unique<MainWindow>(configuration.get());
    window->setInstallationLock(&lock);
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, window.get(),
                     &MainWindow::onTerminationSignal);
    if (!configuration->parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }
    QTimer::singleShot(2000, window.get(), [&window] { QMetaObject::invokeMethod(window.get(), "onStartUpdate"); });
    window->updateVersionLabel();
    window->show();
    window->delete_force_update_files();
    const int status = QApplication::exec();

    LogFile::instance().close();
    google::protobuf::ShutdownProtobufLibrary();
    window.reset();
    configuration.reset();
    qtTranslator.reset();
    translator.reset();
    app.reset();
    return status;
}
