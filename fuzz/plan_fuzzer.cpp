// The product-ini reader and the install plan's decisions on arbitrary product inis, over a small
// fixed installation and session directory: the plan must never crash, hang or leave the two
// directories, whatever the signed file says.
#include "configuration.h"
#include "downloadreplacelists.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

struct Fixture {
    Fixture()
    {
        static int argc = 1;
        static char name[] = "plan_fuzzer";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        configuration.m_ClientUpdate = true;
        configuration.m_InstallDir = root.filePath("install");
        configuration.m_TempDir = root.filePath("temp");
        QDir().mkpath(configuration.m_InstallDir + "/bin");
        QDir().mkpath(configuration.m_TempDir);
        write(configuration.m_InstallDir + "/bin/app", "installed app");
        write(configuration.m_InstallDir + "/data.txt", "data");
        write(configuration.m_TempDir + "/bin/app._lzma2_", "download");
    }
    static void write(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
    QCoreApplication* app;
    QTemporaryDir root;
    Configuration configuration;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    Fixture::write(QDir(fixture.configuration.m_TempDir)
                       .filePath(IniDownloadTaskSpecification::productIniName(true)),
                   QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    MakeDownloadReplaceListFunc plan(PlanSettings::of(fixture.configuration));
    plan.run();
    const DownloadReplaceLists& lists = plan.lists();
    // Nothing planned may name a path outside the installation or the session directory.
    for (const ReplaceData& replace : lists.replaces) {
        const QString relative = relativeTargetPath(replace, QString());
        if (QDir::isAbsolutePath(relative) || relative.split('/').contains(QStringLiteral("..")) ||
            replace.name.split('/').contains(QStringLiteral("..")))
            std::abort();
    }
    for (const DeleteData& entry : lists.deletes) {
        if (QDir::isAbsolutePath(entry.path) || entry.path.split('/').contains(QStringLiteral("..")))
            std::abort();
    }
    return 0;
}
