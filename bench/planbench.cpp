// Runs the install plan once over an installation and prints its wall time in seconds.
// Usage: plan_bench INSTALL_DIR TEMP_DIR   (the product ini qc3_client_linux_x86.ini in TEMP_DIR)
#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: plan_bench INSTALL_DIR TEMP_DIR\n");
        return 2;
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    Configuration configuration;
    configuration.m_ClientUpdate = true;
    configuration.m_InstallDir = QString::fromLocal8Bit(argv[1]);
    configuration.m_TempDir = QString::fromLocal8Bit(argv[2]);
    QElapsedTimer timer;
    timer.start();
    MakeDownloadReplaceListFunc plan(PlanSettings::of(configuration));
    const bool ok = plan.run();
    const DownloadReplaceLists& lists = plan.lists();
    std::printf("%.3f %d %d\n", timer.nsecsElapsed() / 1e9, int(lists.replaces.size()), int(lists.downloads.size()));
    return ok ? 0 : 1;
}
