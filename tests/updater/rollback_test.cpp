/*
 * Checks how a log of file-system changes is undone. RollbackDataList::rollback walks its entries
 * from the newest to the oldest: it removes created files and directories and moves a replaced
 * file's backup back into place. Each undo that fails is reported as a warning through the target
 * task's message signal, and the list is empty afterwards. A file or backup that is already
 * missing counts as undone. RollbackRun does the same work on another thread and reports progress
 * through the target. It emits finished once, unless wait() ends the run first.
 */
#include "rollback.h"
#include "rollbackrun.h"
#include "scriptedtask.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets a fresh temporary directory and a target task with no journal and no parent.
// warnings records every message the rollback sends through that task, so an empty spy means that
// no undo failed.
struct RollbackFixture : ::testing::Test {
    QTemporaryDir dir;
    ScriptedTask target{"target", nullptr, nullptr};
    QSignalSpy warnings{&target, &TaskSpecification::message};
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(RollbackFixture, UndoesNewestFirstSoFilesGoBeforeTheirDirectory)
{
    ASSERT_TRUE(QDir().mkdir(path("d")));
    writeFile(path("d/x"), "x");
    RollbackDataList list;
    list.append(RollbackData(DIR_CREATE, path("d")));
    // This entry is appended after the directory's, so it is undone first. In the other order,
    // removing d would fail while x still lies inside it.
    list.append(RollbackData(FILE_CREATE, path("d/x")));

    EXPECT_TRUE(list.rollback(&target));
    EXPECT_FALSE(QFileInfo::exists(path("d")));
    // The rollback takes its entries off the list, so the second call finds nothing to do and
    // still returns true.
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_TRUE(list.rollback(&target)) << "a second undo does nothing";
}

TEST_F(RollbackFixture, AFailedUndoDoesNotStopTheRest)
{
    ASSERT_TRUE(QDir().mkdir(path("d")));
    writeFile(path("d/foreign"), "not ours");
    RollbackDataList list;
    list.append(RollbackData(DIR_CREATE, path("d")));
    list.append(RollbackData(FILE_CREATE, path("d/x"))); // already gone: counts as undone
    list.append(RollbackData(FILE_CREATE, path("y")));
    writeFile(path("y"), "y");

    // Newest first: y is removed, d/x adds nothing, and then d still holds foreign. That last undo
    // alone fails, so the result is false, but the undo of y has already happened.
    EXPECT_FALSE(list.rollback(&target));
    EXPECT_FALSE(QFileInfo::exists(path("y")));
    EXPECT_TRUE(QFileInfo::exists(path("d/foreign"))) << "a directory that gained a file stays";
    // Exactly one warning is expected, for the directory; the absent d/x produces none.
    EXPECT_EQ(texts(warnings), (QStringList{"warning: rollback create dir " + path("d") + " failed"}));
}

TEST_F(RollbackFixture, ReplacedFileGetsItsEarlierContentBack)
{
    writeFile(path("lib.so"), "new version");
    writeFile(path("lib.so.backup"), "old version");
    writeFile(path("added"), "added");
    RollbackDataList list;
    // The replace entry names the file and its backup. Undoing it brings the old content back and
    // leaves no backup file behind.
    list.append(RollbackData(FILE_REPLACE, path("lib.so"), path("lib.so.backup")));
    list.append(RollbackData(FILE_CREATE, path("added")));

    EXPECT_TRUE(list.rollback(&target));
    EXPECT_EQ(readFile(path("lib.so")), "old version");
    EXPECT_FALSE(QFileInfo::exists(path("lib.so.backup")));
    EXPECT_FALSE(QFileInfo::exists(path("added")));
}

// A backup is made before its entry is written and goes only by its restore, so one that is gone
// was restored already (by the file's own rollback, before a kill): undoing it again changes
// nothing and is no failure.
TEST_F(RollbackFixture, ReplacedFileWhoseBackupIsGoneCountsAsRestored)
{
    writeFile(path("lib.so"), "restored version");
    RollbackDataList list;
    list.append(RollbackData(FILE_REPLACE, path("lib.so"), path("missing.backup")));

    EXPECT_TRUE(list.rollback(&target));
    EXPECT_EQ(readFile(path("lib.so")), "restored version");
    EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(RollbackFixture, BackupOnAnotherFileSystemIsCopiedBack)
{
    // The temporary directory is often a tmpfs while the installation is on disk.
    struct stat here, shm;
    // The test runs only when /dev/shm exists, is writable and has a device number different from
    // the temporary directory's. Only then must the restore cross file systems, where a rename
    // cannot move the backup.
    if (::stat(QFile::encodeName(dir.path()).constData(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system on this machine";
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/qc3_rollback_XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    const QString backup = elsewhere.filePath("lib.so.backup");
    writeFile(path("lib.so"), "new version");
    writeFile(backup, "old version");
    // Owner read, write and execute plus group read give mode 0740, which the check below expects
    // on the restored file.
    ASSERT_TRUE(QFile::setPermissions(backup, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup));
    RollbackDataList list;
    list.append(RollbackData(FILE_REPLACE, path("lib.so"), backup));

    EXPECT_TRUE(list.rollback(&target));
    EXPECT_EQ(readFile(path("lib.so")), "old version");
    struct stat restored;
    ASSERT_EQ(::stat(QFile::encodeName(path("lib.so")).constData(), &restored), 0);
    EXPECT_EQ(restored.st_mode & 07777, 0740u) << "the restored file keeps the backup's mode";
    EXPECT_FALSE(QFileInfo::exists(backup));
    // Hidden entries are listed too, so a temporary copy written beside lib.so and left behind
    // would show up here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"lib.so"})
        << "no temporary file is left beside the destination";
    EXPECT_TRUE(texts(warnings).isEmpty());
}

TEST_F(RollbackFixture, EmptyListAndNullTarget)
{
    RollbackDataList empty;
    EXPECT_TRUE(empty.rollback(&target));

    RollbackDataList list;
    list.append(RollbackData(FILE_CREATE, path("never-made")));
    // A null target is accepted when nothing fails, because there is nothing to report through it.
    EXPECT_TRUE(list.rollback(nullptr)) << "what never came into being is undone";
    EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(RollbackFixture, DirectoryGivenWithTrailingSeparatorIsRemoved)
{
    ASSERT_TRUE(QDir().mkdir(path("d")));
    // The trailing separator must not stop the directory from being matched and removed.
    EXPECT_TRUE(RollbackData(DIR_CREATE, path("d") + "/").rollback(&target));
    EXPECT_FALSE(QFileInfo::exists(path("d")));
}

// The window's thread goes on while a session of many files is put back; it hears how far it is.
TEST_F(RollbackFixture, ARunUndoesOffTheCallersThreadReportsProgressAndEndsOnce)
{
    RollbackDataList log;
    const int files = 1200;
    // Each name gets a replace entry and then a create entry. Undone newest first, the create
    // removes the new file and the replace then puts the kept copy back, so every file ends up
    // holding old.
    for (int i = 0; i < files; ++i) {
        const QString name = path(QString("f%1").arg(i));
        writeFile(name, "new");
        writeFile(name + ".kept", "old");
        log.append(RollbackData(FILE_REPLACE, name, name + ".kept"));
        log.append(RollbackData(FILE_CREATE, name));
    }
    log.append(RollbackData(FILE_CREATE, path("added")));
    writeFile(path("added"), "added");

    RollbackRun run;
    QSignalSpy finished(&run, &RollbackRun::finished);
    run.start(&log, &target);
    EXPECT_TRUE(run.running()) << "start() returns before the undo ends";
    // The run ends on another thread. The spy's wait spins the event loop, for at most a minute,
    // so that the finished signal can be delivered here.
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_FALSE(run.running());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(readFile(path("f0")), "old");
    EXPECT_EQ(readFile(path("f1199")), "old");
    EXPECT_FALSE(QFileInfo::exists(path("added")));
    drainEvents();
    // The log holds 2401 entries, but the expected total is 1201: the 1200 names plus added.
    // Progress is reported at 500, at 1000 and at the end. The messages arrive through the event
    // loop, which is why events are drained before they are read.
    EXPECT_EQ(texts(warnings),
              (QStringList{"Restoring 500 of 1201 files", "Restoring 1000 of 1201 files", "Restoring 1201 of 1201 files"}));
}

// A reset or the end of the owner waits for the undo: nothing is restored after its owner went on.
TEST_F(RollbackFixture, WaitingForARunEndsItWithoutItsSignal)
{
    RollbackDataList log;
    for (int i = 0; i < 300; ++i) {
        writeFile(path(QString("g%1").arg(i)), "new");
        log.append(RollbackData(FILE_CREATE, path(QString("g%1").arg(i))));
    }
    auto run = std::make_unique<RollbackRun>();
    QSignalSpy finished(run.get(), &RollbackRun::finished);
    run->start(&log, nullptr);
    // wait() blocks until the undo is done. The events drained afterwards show that finished is
    // never delivered once the run has been waited for.
    run->wait();
    EXPECT_TRUE(log.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("g299")));
    drainEvents();
    EXPECT_EQ(finished.count(), 0);

    run->start(&log, nullptr);
    // Destroying the run right after a start must wait for it too. The log is empty by now, so
    // this second start has nothing to undo.
    run.reset();
}

} // namespace
