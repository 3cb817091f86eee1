/*
 * Tests the updater's file tasks (copy, delete, delete list, directory creation, gzip and lzma2
 * unpacking) inside a temporary directory. Each test checks the task's end state, the messages it
 * emitted, what is on disk afterwards and the rollback records it appended. The FileOps fixture
 * gives each test a fresh QTemporaryDir and a RollbackDataList, and Unpack reuses that fixture.
 * Most tests loop over a table of cases under SCOPED_TRACE and rebuild their files before each
 * case. Recorded deletions are replayed with rollback(nullptr) to show that a later failure could
 * restore them.
 */
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "enginelogsink.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "scriptedtask.h"
#include "stagedfile.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Succeeds only when the program exits normally with code 0 within 60 seconds, so a timeout or a
// crash counts as a failure.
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
    // -n keeps the name and time stamp out of the header, and -f overwrites an older .gz. gzip
    // removes the input, so only NAME.gz is left behind.
    EXPECT_TRUE(run("gzip", {"-9", "-n", "-f", dir + "/" + name}));
    return dir + "/" + name + ".gz";
}

// Runs a task to its end; fast tasks have ended when execute() returns.
void runTask(TaskSpecification& task)
{
    task.execute();
    // A fatal assertion in a void helper returns only from this helper, so the calling test goes
    // on and its own checks report the rest.
    ASSERT_TRUE(waitForEnd(task));
}

struct FileOps : ::testing::Test {
    // Removed with its contents when the test ends, so no test sees files left by another.
    QTemporaryDir dir;
    // Shared by every task of one test, so its size counts the records of all tasks so far.
    RollbackDataList rollback;
    QString path(const QString& name) const { return dir.filePath(name); }
};

// True when the directory holds a temporary file of a writer (".bp…", ".qc3_copy_…").
bool hasTemporaries(const QString& directory)
{
    // Hidden is required because the writer temporaries start with a dot, and Files leaves
    // directories out.
    for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden)) {
        if (StagedFile::isTemporaryName(name))
            return true;
    }
    return false;
}

// Sets or clears the immutable attribute; false where the file system or the user cannot.
bool setImmutable(const QString& path, bool on)
{
    QProcess chattr;
    chattr.start("chattr", {on ? "+i" : "-i", path});
    return chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit && chattr.exitCode() == 0;
}

TEST_F(FileOps, CopyRecordsItsTargetAndReplacesInOneStep)
{
    writeFile(path("source"), "content");
    FileCopyTaskSpecification copy(&rollback, path("source"), path("target"), nullptr, 1.0);
    runTask(copy);
    EXPECT_EQ(copy.state(), Finished);
    EXPECT_EQ(readFile(path("target")), "content");
    ASSERT_EQ(rollback.size(), 1);
    EXPECT_EQ(rollback[0].op, FILE_CREATE);
    EXPECT_EQ(rollback[0].path, path("target"));

    // An installed program keeps its mode, and the old file stays reachable through a second link
    // until the new one is renamed over it.
    writeFile(path("target"), "installed");
    ASSERT_TRUE(QFile::setPermissions(path("target"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                          QFileDevice::ExeGroup));
    // "kept" is a hard link to the installed file's inode. If the copy wrote into that file in
    // place, "kept" would read "content" too.
    ASSERT_EQ(::link(QFile::encodeName(path("target")).constData(), QFile::encodeName(path("kept")).constData()), 0);
    FileCopyTaskSpecification again(&rollback, path("source"), path("target"), nullptr, 1.0);
    runTask(again);
    EXPECT_EQ(again.state(), Finished);
    EXPECT_EQ(readFile(path("target")), "content");
    EXPECT_EQ(readFile(path("kept")), "installed") << "the file was replaced, not overwritten in place";
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path("target")).constData(), &st), 0);
    // 0750 is exactly what was set above: owner read, write and execute (0700) plus group read and
    // execute (050).
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    FileCopyTaskSpecification missing(&rollback, path("absent"), path("target"), nullptr, 1.0);
    QSignalSpy messages(&missing, &TaskSpecification::message);
    runTask(missing);
    EXPECT_EQ(missing.state(), Failed);
    EXPECT_EQ(texts(messages), QStringList{"Could not copy '" + path("absent") + "' to '" + path("target") + "'"});
    EXPECT_EQ(readFile(path("target")), "content");
    // Still 2 from the two successful copies, so the failed copy added no record.
    EXPECT_EQ(rollback.size(), 2);
    EXPECT_FALSE(hasTemporaries(dir.path()));
}

TEST_F(FileOps, TemporariesOfKilledWritersAreRemovedAndNothingElse)
{
    for (const char* name : {".bpAb12Cd", ".qc3_copy_x1Y2z3", ".qc3_restore_QwErTy"})
        writeFile(path(name), "left by a kill");
    for (const char* name : {".bpshort", ".bp1234567", "x.bpAb12Cd", ".qc3_copy_", "keep.txt"})
        writeFile(path(name), "not ours");
    ASSERT_TRUE(QDir().mkpath(path(".bpDir123")));
    ASSERT_EQ(::symlink("keep.txt", QFile::encodeName(path(".bpLink12")).constData()), 0);
    // Only the three regular files of the first loop count. The kept list shows that a directory,
    // a symlink, or a name that merely starts or ends like a temporary is left alone.
    EXPECT_EQ(StagedFile::removeTemporaries(dir.path()), 3);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{".bp1234567", ".bpDir123", ".bpLink12", ".bpshort", ".qc3_copy_", "keep.txt",
                           "x.bpAb12Cd"}));
}

// Deletions move the installed entry aside and record it, so that a later failure brings it back.
TEST_F(FileOps, DeleteCases)
{
    Configuration configuration;
    configuration.m_InstallDir = path("install");
    configuration.m_TempDir = path("session");
    ASSERT_TRUE(QDir().mkpath(configuration.m_TempDir));
    struct Case {
        const char* name;
        bool recursive;
        TaskState end;
        QString message; // %1 is the path
        bool gone;
    };
    // The non-recursive "full" case keeps the non-empty directory but still finishes. "link"
    // removes the symlink to "full" and never the files it points to, and "missing" finishes
    // silently.
    const Case cases[] = {
        {"missing", false, Finished, "", true},
        {"file", false, Finished, "Deleted file '%1'", true},
        {"full", false, Finished, "Kept directory '%1': it is not empty", false},
        {"full", true, Finished, "Recursively deleted directory '%1'", true},
        {"outer/empty", false, Finished, "Deleted directory '%1'", true},
        {"link", true, Finished, "Deleted file '%1'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.recursive ? " recursive" : ""));
        // Each case rebuilds the same tree, so the listing taken before the task is a valid
        // reference for the rollback check.
        QDir(configuration.m_InstallDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(path("install/outer/empty")));
        ASSERT_TRUE(QDir().mkpath(path("install/full/sub")));
        writeFile(path("install/full/sub/x"), "x");
        writeFile(path("install/file"), "f");
        // An absolute link to install/full, used to check that a recursive delete does not descend
        // through links.
        ASSERT_EQ(::symlink(QFile::encodeName(path("install/full")).constData(),
                            QFile::encodeName(path("install/link")).constData()),
                  0);
        const QStringList before =
            QDir(configuration.m_InstallDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        const QString target = path("install/") + c.name;
        RollbackDataList records;
        FileDeleteTaskSpecification task(&configuration, &records, c.name, c.recursive, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        EXPECT_EQ(task.state(), c.end);
        EXPECT_EQ(texts(messages), c.message.isEmpty() ? QStringList() : QStringList{c.message.arg(target)});
        // QFileInfo::exists follows links and reports false for a link whose target is gone, so
        // the isSymLink check is needed to see that the link itself was removed.
        EXPECT_EQ(!QFileInfo::exists(target) && !QFileInfo(target).isSymLink(), c.gone);
        EXPECT_TRUE(records.rollback(nullptr));
        EXPECT_EQ(readFile(path("install/full/sub/x")), "x") << "a link is removed as a link";
        EXPECT_EQ(QDir(configuration.m_InstallDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
                  before)
            << "the rollback brings back what was deleted";
    }
}

TEST_F(FileOps, ADeleteThatCannotHappenFails)
{
    Configuration configuration;
    configuration.m_InstallDir = path("install");
    configuration.m_TempDir = path("session");
    ASSERT_TRUE(QDir().mkpath(configuration.m_TempDir));
    writeFile(path("install/plugin.so"), "stale plugin");
    // Skipped where chattr fails, for example on a file system without the attribute or without
    // the needed privilege.
    if (!setImmutable(path("install/plugin.so"), true))
        GTEST_SKIP() << "no immutable files here";
    RollbackDataList records;
    FileDeleteTaskSpecification task(&configuration, &records, "plugin.so", false, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // Cleared before the checks so that the file can be read and the temporary directory can
    // remove it.
    setImmutable(path("install/plugin.so"), false);
    EXPECT_EQ(task.state(), Failed);
    EXPECT_EQ(texts(messages), QStringList{"Could not delete '" + path("install/plugin.so") +
                                           "': Operation not permitted"});
    // A delete that failed leaves no record, so a rollback has nothing to restore.
    EXPECT_TRUE(records.isEmpty());
    EXPECT_EQ(readFile(path("install/plugin.so")), "stale plugin");
}

TEST_F(FileOps, DirCreateRecordsEveryLevelOutermostFirst)
{
    // Creates three missing levels at once and records each one. The rollback then removes them
    // all, as the check on "a" shows.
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
    // An existing directory finishes with no message. A file in the way fails, also when it is a
    // parent level (plain/below names plain), and a relative path fails. No case creates anything,
    // so no case records anything.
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

TEST_F(FileOps, DeleteListWeighsEntriesEquallyAndRecordsEachDeletion)
{
    Configuration configuration;
    configuration.m_InstallDir = dir.path();
    configuration.m_TempDir = path("session");
    ASSERT_TRUE(QDir().mkpath(configuration.m_TempDir));
    writeFile(path("one"), "1");
    ASSERT_TRUE(QDir().mkpath(path("tree/sub")));
    QList<DeleteData> deletes{{"one", false}, {"absent", false}, {"tree", true}};
    RollbackDataList records;
    // The list's own weight is 0.05, yet each of its three entries, the absent one included, gets
    // weight 1/3, so the entry weights are shares of the list.
    FileDeleteListTaskSpecification list(&deletes, &records, &configuration, nullptr, 0.05);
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
    // One record for "one" and one for "tree". "absent" was missing and adds none.
    EXPECT_EQ(records.size(), 2);
    EXPECT_TRUE(records.rollback(nullptr));
    EXPECT_EQ(readFile(path("one")), "1");
    EXPECT_TRUE(QFileInfo(path("tree/sub")).isDir());

    // The list reads the QList through a pointer, so clearing deletes after reset leaves it with
    // nothing to do. It then finishes inside execute() with no wait.
    list.reset();
    deletes.clear();
    list.execute();
    EXPECT_EQ(list.state(), Finished) << "an empty list finishes at once";
}

struct Unpack : FileOps {};

TEST_F(Unpack, GzipCases)
{
    // The content is 5000 copies of an 8-byte string, 40000 bytes in all.
    const QByteArray content = QByteArray("payload ").repeated(5000);
    const QString good = gzipped(dir.path(), "good", content);
    const QString empty = gzipped(dir.path(), "empty", QByteArray());
    const QByteArray whole = readFile(good);
    writeFile(path("truncated.gz"), whole.left(whole.size() / 2));
    QByteArray corrupt = whole;
    // XOR with a nonzero value always changes the byte, here one in the middle of the compressed
    // stream.
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    writeFile(path("corrupt.gz"), corrupt);
    writeFile(path("plain"), "not compressed");

    // kUnknown asks for no size check. Any other value must equal the unpacked size exactly: the
    // rows with one byte less, one byte more and 0 all fail.
    constexpr quint64 kUnknown = SlowFileOpFunc::s_SizeUnknown;
    // The uncompressed file succeeds and yields its own bytes, so input that is not gzip is passed
    // through as it is.
    struct Case {
        QString source;
        QString target;
        quint64 expectedSize;
        bool ok;
        QByteArray result; // the target afterwards
    } cases[] = {
        {good, path("out"), kUnknown, true, content},
        {good, path("out"), static_cast<quint64>(content.size()), true, content},
        {empty, path("out"), kUnknown, true, QByteArray()},
        {empty, path("out"), 0, true, QByteArray()},
        {path("plain"), path("out"), kUnknown, true, "not compressed"},
        {path("corrupt.gz"), path("out"), kUnknown, false, "installed"},
        {path("truncated.gz"), path("out"), kUnknown, false, "installed"},
        {path("missing.gz"), path("out"), kUnknown, false, "installed"},
        {good, path("out"), static_cast<quint64>(content.size() - 1), false, "installed"},
        {good, path("out"), static_cast<quint64>(content.size() + 1), false, "installed"},
        // A signed size of 0 is an empty file, never "no bound".
        {good, path("out"), 0, false, "installed"},
        {good, path("nodir/out"), kUnknown, false, "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.toStdString() + " -> " + c.target.toStdString() + " " + std::to_string(c.expectedSize));
        // "out" is reset before each case, so a failing case must leave "installed" there, which
        // shows that a failure never touches the target.
        writeFile(path("out"), "installed");
        RollbackDataList records;
        FileUnpackTaskSpecification_zip task(&records, c.source, c.target, nullptr, 1.0, c.expectedSize);
        QSignalSpy messages(&task, &TaskSpecification::message);
        runTask(task);
        EXPECT_EQ(task.state(), c.ok ? Finished : Failed);
        EXPECT_EQ(readFile(c.target), c.result);
        // On success there is one record for the target; on failure there is none.
        EXPECT_EQ(records.size(), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(texts(messages), QStringList{"Could not unzip '" + c.source + "' to '" + c.target + "'"});
        }
        // The unpacker's .qc3_unzip_ temporaries must be gone after success and after failure.
        EXPECT_EQ(QDir(dir.path()).entryList({".qc3_unzip_*"}, QDir::Files | QDir::Hidden), QStringList())
            << "no temporary file is left";
    }
}

// A QtMessageHandler is a plain function with no context, so captured messages go through this
// global. It is null outside the capture window, and messages logged then are dropped.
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
    // The planned size is one byte less than the real output, so the task fails and must leave no
    // partial "sized" file.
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
    // The previous handler is saved and restored once the task has ended, so later tests log as
    // before.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    installEngineLogSink();
    // Installed twice on purpose: the single "crc mismatch" line expected below shows that a
    // second install does not duplicate the engine's log output.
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
    // Still the one record of the first unpack, so neither failed container task recorded
    // anything.
    EXPECT_EQ(records.size(), 1);
    EXPECT_EQ(captured.filter("crc mismatch").size(), 1) << captured.join('\n').toStdString();
}

} // namespace
