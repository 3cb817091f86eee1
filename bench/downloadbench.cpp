// Runs the updater's download stage, its downloads alone or its SHA-512 check over a list of
// files, for bench/downloads_vs_tools.sh. The list has one file a line: section, name, size, SHA-512.
//   download_bench stage|fetch BASE_URL VERSION TEMP_DIR LIST STREAMS
//   download_bench sha512 DIR LIST
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadtaskspecification.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace {

// The downloads of the stage without their checks.
class FetchList : public ComposedTaskSpecification {
public:
    // Each listed file becomes one download sub-task, given section/name, TEMP_DIR/name, its
    // listed size and a share of 1/list.size(), so the shares of a list of four add up to 1.0.
    FetchList(const QList<DownloadData>& list, QNetworkAccessManager* manager, const Configuration& config)
        : ComposedTaskSpecification(config.m_Streams, 1.0, nullptr)
    {
        for (const DownloadData& data : list)
            addSubTask(new DownloadTaskSpecification(manager, data.section + "/" + data.name, config.m_VersionNr,
                                                     config.m_TempDir + "/" + data.name, qint64(data.size), this,
                                                     1.0 / list.size()));
    }
    // Only starts the sub-tasks; download then runs the event loop while the state is Running.
    void execute() override { startSubTasks(); }
};

// Fields are split on runs of spaces, and a line without exactly four is skipped silently. A size
// that is not a number becomes 0 by toULongLong. Returns false when the file cannot be opened or
// no line was usable; entries are appended to whatever the list already holds.
bool readList(const QString& path, QList<DownloadData>* list)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(' ', Qt::SkipEmptyParts);
        if (fields.size() != 4)
            continue;
        DownloadData data;
        data.section = fields[0];
        data.name = fields[1];
        data.sha512 = fields[3];
        data.size = fields[2].toULongLong();
        list->append(data);
    }
    return !list->isEmpty();
}

// args are program, mode, BASE_URL, VERSION, TEMP_DIR, LIST and STREAMS, hence seven. Returns 2
// for bad arguments and 1 when the task ends in any state but Finished.
int download(const QStringList& args)
{
    QList<DownloadData> list;
    if (args.size() != 7 || !readList(args[5], &list))
        return 2;
    Configuration config;
    // s_UpdateUrl is static, so the base URL holds for every Configuration, not just this one.
    Configuration::s_UpdateUrl = args[2];
    config.m_VersionNr = args[3].toInt();
    config.m_TempDir = args[4];
    config.m_Streams = args[6].toInt();
    QNetworkAccessManager manager;
    // Requests go straight to the server, whatever proxy the environment names.
    manager.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<TaskSpecification> stage;
    if (args[1] == "stage")
        stage = std::make_unique<DownloadFileListTaskSpecification>(&list, &manager, &config, nullptr, 1.0);
    else
        stage = std::make_unique<FetchList>(list, &manager, config);
    TaskSpecification& task = *stage;
    // Only messages beginning with "Unable" or "Signature" reach stderr; all others are dropped.
    QObject::connect(&task, &TaskSpecification::message, [](const QString& m) {
        if (m.startsWith("Unable") || m.startsWith("Signature"))
            fprintf(stderr, "%s\n", qPrintable(m));
    });
    QObject::connect(&task, &TaskSpecification::finished, qApp, &QCoreApplication::quit);
    QObject::connect(&task, &TaskSpecification::canceled, qApp, &QCoreApplication::quit);
    QElapsedTimer clock;
    clock.start();
    task.execute();
    // The loop is entered only while the task is still Running, so a task that ended inside
    // execute returns at once.
    if (task.state() == Running)
        QCoreApplication::exec();
    // The time covers execute and the event loop, in seconds with three decimals.
    printf("%.3f\n", clock.nsecsElapsed() / 1e9);
    return task.state() == Finished ? 0 : 1;
}

// args are program, "sha512", DIR and LIST. Each DIR/name is checked against its listed hash in
// list order. The first failure returns 1 without printing a time.
int sha512(const QStringList& args)
{
    QList<DownloadData> list;
    if (args.size() != 4 || !readList(args[3], &list))
        return 2;
    QElapsedTimer clock;
    clock.start();
    for (const DownloadData& data : list) {
        CheckSigFunc check(args[2] + "/" + data.name, data.sha512);
        if (!check.run())
            return 1;
    }
    printf("%.3f\n", clock.nsecsElapsed() / 1e9);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The empty handler discards every Qt log message, so stdout holds only the time.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const QStringList args = app.arguments();
    if (args.size() > 1 && (args[1] == "stage" || args[1] == "fetch"))
        return download(args);
    if (args.size() > 1 && args[1] == "sha512")
        return sha512(args);
    fprintf(stderr, "usage: download_bench stage|fetch BASE_URL VERSION TEMP_DIR LIST STREAMS\n"
                    "       download_bench sha512 DIR LIST\n");
    return 2;
}
