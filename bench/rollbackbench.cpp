// Undoes a session of COUNT replaced files kept in a journal, as step two does after a failure, and
// prints the wall time of the undo in seconds and the files restored.
// Usage: rollback_bench DIR COUNT   (DIR: an empty folder on the file system to measure)
#include "journal.h"
#include "rollback.h"
#include "rollbackrun.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

#include <cstdio>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: rollback_bench DIR COUNT\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    const int count = QByteArray(argv[2]).toInt();
    const QString install = root.filePath("install");
    const QString session = root.filePath("session");
    QDir().mkpath(install);
    QDir().mkpath(session + "/replaced");
    QString error;
    RollbackDataList earlier;
    if (!Journal::begin(session, &earlier, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    RollbackDataList log;
    log.keepInJournal(0);
    for (int i = 0; i < count; ++i) {
        const QString folder = QStringLiteral("d%1").arg(i / 100);
        QDir(install).mkpath(folder);
        QDir(session + "/replaced").mkpath(folder);
        const QString path = install + QStringLiteral("/%1/f%2").arg(folder).arg(i);
        const QString kept = session + QStringLiteral("/replaced/%1/f%2").arg(folder).arg(i);
        if (!writeFile(path, "new") || !writeFile(kept, "old"))
            return 1;
        const RollbackData entry(FILE_REPLACE, path, kept);
        // The journal is made durable per entry in a real session; the undo is what is measured.
        if (!Journal::record(entry, &error))
            return 1;
        log.add(entry);
    }
    RollbackRun run;
    QSignalSpy finished(&run, &RollbackRun::finished);
    QElapsedTimer timer;
    timer.start();
    run.start(&log, nullptr);
    if (!finished.wait(600000))
        return 1;
    std::printf("%.3f %d\n", timer.nsecsElapsed() / 1e9, count);
    Journal::end(false);
    return finished.first().first().toBool() ? 0 : 1;
}
