#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "enginelogsink.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "scriptedtask.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

bool run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Makes NAME.gz from CONTENT with the gzip command.
QString gzipped(const QString& dir, const QString& name, const QByteArray& content)
{
    writeFile(dir + "/" + name, content);
    EXPECT_TRUE(run("gzip", {"-9", "-n", "-f", dir + "/" + name}));
    return dir + "/" + name + ".gz";
}

// Runs a task to its end; fast tasks have ended when execute() returns.
void runTask(TaskSpecification& task)
{
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
}

struct FileOps : ::testing::Test {
    QTemporaryDir dir;
    RollbackDataList rollback;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(FileOps, CopyRecordsItsTargetAndNeverOverwrites)
{
    writeFile(path("source"), "content");
    FileCopyTaskSpecification copy(&rollback, path("source"), path("target"), nullptr, 1.0);
    runTask(copy);
    EXPECT_EQ(copy.state(), Finished);
    EXPECT_EQ(readFile(path("target")), "content");
    ASSERT_EQ(rollback.size(), 1);
    EXPECT_EQ(rollback[0].op, FILE_CREATE);
    EXPECT_EQ(rollback[0].path, path("target"));

    writeFile(path("target"), "installed");
    FileCopyTaskSpecification again(&rollback, path("source"), path("target"), nullptr, 1.0);
    QSignalSpy messages(&again, &TaskSpecification::message);
    runTask(again);
    EXPECT_EQ(again.state(), Failed);
    EXPECT_EQ(texts(messages), QStringList{"Could not copy '" + path("source") + "' to '" + path("target") + "'"});
    EXPECT_EQ(readFile(path("target")), "installed");
    EXPECT_EQ(rollback.size(), 1);
}

TEST_F(FileOps, DeleteCases)
{
    struct Case {
        const char* name;
        bool failOnError;
        bool recursive;
        TaskState end;
        QString message; // %1 is the path
        bool gone;
    };
    const Case cases[] = {
        {"missing", false, false, Finished, "", true},
        {"missing", true, false, Failed, "Could not delete '%1'", true},
        {"file", true, false, Finished, "Deleted file '%1'", true},
        {"full", false, false, Finished, "", false},
        {"full", true, false, Failed, "Could not delete '%1'", false},
        {"full", true, true, Finished, "Recursively deleted directory '%1'", true},
        {"outer/empty", true, false, Finished, "Deleted directory '%1'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.failOnError ? " failOnError" : "") + (c.recursive ? " recursive" : ""));
        QDir(path("outer")).removeRecursively();
        QDir(path("full")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(path("outer/empty")));
        ASSERT_TRUE(QDir().mkpath(path("full/sub")));
        writeFile(path("full/sub/x"), "x");
        writeFile(path("file"), "f");
        FileDeleteTaskSpecification task(c.failOnError, path(c.name), c.recursive, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        EXPECT_EQ(task.state(), c.end);
        EXPECT_EQ(texts(messages), c.message.isEmpty() ? QStringList() : QStringList{c.message.arg(path(c.name))});
        EXPECT_EQ(!QFileInfo::exists(path(c.name)), c.gone);
    }
    EXPECT_FALSE(QFileInfo::exists(path("outer"))) << "a parent left empty goes with the directory";
}

TEST_F(FileOps, RecursiveDeleteOfALinkKeepsWhatItPointsTo)
{
    ASSERT_TRUE(QDir().mkpath(path("precious")));
    writeFile(path("precious/keep"), "keep");
    ASSERT_EQ(::symlink(QFile::encodeName(path("precious")).constData(), QFile::encodeName(path("link")).constData()),
              0);
    FileDeleteTaskSpecification task(true, path("link"), true, nullptr, 1.0);
    task.execute();
    EXPECT_EQ(task.state(), Finished);
    EXPECT_FALSE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(readFile(path("precious/keep")), "keep");
}

TEST_F(FileOps, DirCreateRecordsEveryLevelOutermostFirst)
{
    DirCreateTaskSpecification create(path("a/b/c"), &rollback, nullptr, 1.0);
    create.execute();
    EXPECT_EQ(create.state(), Finished);
    ASSERT_EQ(rollback.size(), 3);
    EXPECT_EQ(rollback[0].path, path("a"));
    EXPECT_EQ(rollback[1].path, path("a/b"));
    EXPECT_EQ(rollback[2].path, path("a/b/c"));
    for (const RollbackData& record : rollback)
        EXPECT_EQ(record.op, DIR_CREATE);
    EXPECT_TRUE(rollback.rollback(nullptr));
    EXPECT_FALSE(QFileInfo::exists(path("a")));

    ASSERT_TRUE(QDir().mkpath(path("exists")));
    writeFile(path("plain"), "p");
    struct Case {
        QString path;
        TaskState end;
        QString message;
    } cases[] = {
        {path("exists"), Finished, ""},
        {path("plain"), Failed, "Could not create dir '" + path("plain") + "' because it already exists and is not a dir"},
        {path("plain/below"), Failed,
         "Could not create dir '" + path("plain") + "' because it already exists and is not a dir"},
        {"relative", Failed, "Could not create dir relative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        RollbackDataList records;
        DirCreateTaskSpecification task(c.path, &records, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        EXPECT_EQ(task.state(), c.end);
        EXPECT_EQ(texts(messages), c.message.isEmpty() ? QStringList() : QStringList{c.message});
        EXPECT_TRUE(records.isEmpty());
    }
}

TEST_F(FileOps, DeleteListWeighsEntriesEquallyAndNeverFails)
{
    Configuration configuration;
    configuration.m_InstallDir = dir.path();
    writeFile(path("one"), "1");
    ASSERT_TRUE(QDir().mkpath(path("tree/sub")));
    QList<DeleteData> deletes{{"one", false}, {"absent", false}, {"tree", true}};
    FileDeleteListTaskSpecification list(&deletes, &configuration, nullptr, 0.05);
    QSignalSpy messages(&list, &TaskSpecification::message);
    list.execute();
    ASSERT_TRUE(waitForEnd(list));
    EXPECT_EQ(list.state(), Finished);
    ASSERT_EQ(list.subTasks().size(), 3);
    for (TaskSpecification* task : list.subTasks())
        EXPECT_DOUBLE_EQ(task->weight(), 1.0 / 3);
    EXPECT_EQ(texts(messages).first(), "Starting deleting files");
    EXPECT_FALSE(QFileInfo::exists(path("one")));
    EXPECT_FALSE(QFileInfo::exists(path("tree")));

    list.reset();
    deletes.clear();
    list.execute();
    EXPECT_EQ(list.state(), Finished) << "an empty list finishes at once";
}

struct Unpack : FileOps {};

TEST_F(Unpack, GzipCases)
{
    const QByteArray content = QByteArray("payload ").repeated(5000);
    const QString good = gzipped(dir.path(), "good", content);
    const QString empty = gzipped(dir.path(), "empty", QByteArray());
    const QByteArray whole = readFile(good);
    writeFile(path("truncated.gz"), whole.left(whole.size() / 2));
    QByteArray corrupt = whole;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    writeFile(path("corrupt.gz"), corrupt);
    writeFile(path("plain"), "not compressed");

    struct Case {
        QString source;
        QString target;
        quint64 expectedSize;
        bool ok;
        QByteArray result; // the target afterwards
    } cases[] = {
        {good, path("out"), 0, true, content},
        {good, path("out"), static_cast<quint64>(content.size()), true, content},
        {empty, path("out"), 0, true, QByteArray()},
        {path("plain"), path("out"), 0, true, "not compressed"},
        {path("corrupt.gz"), path("out"), 0, false, "installed"},
        {path("truncated.gz"), path("out"), 0, false, "installed"},
        {path("missing.gz"), path("out"), 0, false, "installed"},
        {good, path("out"), static_cast<quint64>(content.size() - 1), false, "installed"},
        {good, path("nodir/out"), 0, false, "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.toStdString() + " -> " + c.target.toStdString() + " " + std::to_string(c.expectedSize));
        writeFile(path("out"), "installed");
        RollbackDataList records;
        FileUnpackTaskSpecification_zip task(&records, c.source, c.target, nullptr, 1.0, c.expectedSize);
        QSignalSpy messages(&task, &TaskSpecification::message);
        runTask(task);
        EXPECT_EQ(task.state(), c.ok ? Finished : Failed);
        EXPECT_EQ(readFile(c.target), c.result);
        EXPECT_EQ(records.size(), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(texts(messages), QStringList{"Could not unzip '" + c.source + "' to '" + c.target + "'"});
        }
        EXPECT_EQ(QDir(dir.path()).entryList({".qc3_unzip_*"}, QDir::Files | QDir::Hidden), QStringList())
            << "no temporary file is left";
    }
}

QStringList* s_Captured = nullptr;

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (s_Captured)
        s_Captured->append(message);
}

TEST_F(Unpack, ContainerUnpacksAndAFailureExplainsItselfInTheLog)
{
    const QByteArray content = QByteArray("container ").repeated(3000);
    writeFile(path("file"), content);
    ASSERT_TRUE(run(BINPATCH_TOOL, {"pack", path("file"), path("file._lzma2_")}));
    RollbackDataList records;
    FileUnpackTaskSpecification_lzma2 good(&records, path("file._lzma2_"), path("unpacked"), nullptr, 1.0);
    runTask(good);
    EXPECT_EQ(good.state(), Finished);
    EXPECT_EQ(readFile(path("unpacked")), content);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].path, path("unpacked"));
    FileUnpackTaskSpecification_lzma2 claimsMore(&records, path("file._lzma2_"), path("sized"), nullptr, 1.0,
                                                 content.size() - 1);
    runTask(claimsMore);
    EXPECT_EQ(claimsMore.state(), Failed) << "a container whose result differs from the planned size";
    EXPECT_FALSE(QFileInfo::exists(path("sized")));

    // The container's checksum is its second number; changing it makes the unpacked data mismatch.
    QByteArray bad = readFile(path("file._lzma2_"));
    bad[4] = static_cast<char>(bad[4] ^ 1);
    writeFile(path("bad._lzma2_"), bad);
    QStringList captured;
    s_Captured = &captured;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    installEngineLogSink();
    installEngineLogSink();
    FileUnpackTaskSpecification_lzma2 failing(&records, path("bad._lzma2_"), path("never"), nullptr, 1.0);
    QSignalSpy messages(&failing, &TaskSpecification::message);
    runTask(failing);
    qInstallMessageHandler(previous);
    s_Captured = nullptr;
    EXPECT_EQ(failing.state(), Failed);
    EXPECT_EQ(texts(messages),
              QStringList{"Could not unpack '" + path("bad._lzma2_") + "' to '" + path("never") + "'"});
    EXPECT_FALSE(QFileInfo::exists(path("never")));
    EXPECT_EQ(records.size(), 1);
    EXPECT_EQ(captured.filter("crc mismatch").size(), 1) << captured.join('\n').toStdString();
}

} // namespace
