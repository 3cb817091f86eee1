#include "configuration.h"
#include "enginelogsink.h"
#include "logfile.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "updateengine.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <google/protobuf/stubs/common.h>

#include <memory>

int main(int argc, char** argv)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    LogFile::instance();
    qInstallMessageHandler(messageHandler);
    installEngineLogSink();
    auto app = std::make_unique<QApplication>(argc, argv);

    const QString directory = QCoreApplication::applicationDirPath();
    qDebug() << "Quillcast updater started";
    UpdateEngine::removeQt4Files(directory);
    for (const QString& sub : {QString(), QStringLiteral("/old"), QStringLiteral("/imageformats"),
                               QStringLiteral("/accessible"), QStringLiteral("/sqldrivers")})
        UpdateEngine::removeOldFiles(directory + sub);
    QDir(directory).rmdir(QStringLiteral("old"));
    qDebug() << "Removing old files done";

    if (SingleInstanceChecker::notifyOtherInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    const QString locale = QLocale::system().name();
    auto translator = std::make_unique<QTranslator>();
    translator->load(directory + QStringLiteral("/translations/update_") + locale);
    QCoreApplication::installTranslator(translator.get());
    auto qtTranslator = std::make_unique<QTranslator>();
    qtTranslator->load(directory + QStringLiteral("/translations/qt_") + locale);
    QCoreApplication::installTranslator(qtTranslator.get());

    auto configuration = std::make_unique<Configuration>();
    auto window = std::make_unique<MainWindow>(configuration.get());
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
