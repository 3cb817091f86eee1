// The session journal: what it keeps on disk, what it reads back, and undoing what it names.
#include "journal.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct JournalTest : ::testing::Test {
    QTemporaryDir session;
    QTemporaryDir install;
    QString path(const QString& name) const { return install.filePath(name); }
    void TearDown() override { Journal::end(true); }
};

// Entries reach the file as they are recorded, names of any bytes a file system allows included,
// and read back the same, oldest first; without an active journal nothing is written.
TEST_F(JournalTest, EntriesAreOnDiskAsTheyAreRecorded)
{
    QString error;
    EXPECT_TRUE(Journal::record(RollbackData(FILE_CREATE, path("nowhere")), &error));
    EXPECT_FALSE(QFileInfo::exists(Journal::path(session.path())));

    RollbackDataList earlier;
    ASSERT_TRUE(Journal::begin(session.path(), &earlier, &error)) << error.toStdString();
    EXPECT_TRUE(earlier.isEmpty());
    const QList<RollbackData> entries{
        RollbackData(DIR_CREATE, path("new folder")),
        RollbackData(FILE_CREATE, path("new folder/tab\tand\nnewline %41 été.txt")),
        RollbackData(FILE_REPLACE, path("lib.so"), session.filePath("replaced/lib.so")),
    };
    for (const RollbackData& entry : entries) {
        ASSERT_TRUE(Journal::record(entry, &error)) << error.toStdString();
        RollbackDataList onDisk;
        ASSERT_TRUE(Journal::read(session.path(), &onDisk, &error)) << error.toStdString();
        ASSERT_FALSE(onDisk.isEmpty());
        EXPECT_EQ(onDisk.last().op, entry.op);
        EXPECT_EQ(onDisk.last().path, entry.path);
        EXPECT_EQ(onDisk.last().backupPath, entry.backupPath);
    }
    Journal::end(true);
    RollbackDataList again;
    ASSERT_TRUE(Journal::begin(session.path(), &again, &error));
    EXPECT_EQ(again.size(), entries.size());
    Journal::end(false);
    EXPECT_FALSE(QFileInfo::exists(Journal::path(session.path())));
}

// A kill in the middle of a write leaves a line without its end: that change never began, and the
// line goes before the next run's entries are added. Anything else that is no entry is refused,
// never guessed at, and a line longer than any entry is not read whole.
TEST_F(JournalTest, ALineCutShortIsLeftOutAndAnythingElseUnreadableIsRefused)
{
    const QString file = Journal::path(session.path());
    writeFile(file, "R\t%2Fa\t%2Fb\nC\t%2Fc");
    RollbackDataList entries;
    QString error;
    ASSERT_TRUE(Journal::begin(session.path(), &entries, &error)) << error.toStdString();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].path, "/a");
    ASSERT_TRUE(Journal::record(RollbackData(FILE_CREATE, "/d"), &error));
    Journal::end(true);
    EXPECT_EQ(readFile(file), "R\t%2Fa\t%2Fb\nC\t%2Fd\t\n");

    const char* const unreadable[] = {"X\t%2Fa\t\n", "R\t%2Fa\n", "R\t\t%2Fb\n", "RR\t%2Fa\t\n"};
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        writeFile(file, text);
        RollbackDataList none;
        EXPECT_FALSE(Journal::read(session.path(), &none, &error));
        EXPECT_TRUE(error.contains("cannot read")) << error.toStdString();
    }
    writeFile(file, "R\t" + QByteArray(100000, 'a') + "\t\n");
    RollbackDataList none;
    EXPECT_FALSE(Journal::read(session.path(), &none, &error));
    EXPECT_TRUE(error.contains("longer than any entry")) << error.toStdString();
}

// Undoing a journal of a killed run puts back what its entries name, whether each change
// happened, never began or was undone already, and removes the journal once all is back.
TEST_F(JournalTest, UndoPutsBackWhatHappenedAndSkipsWhatDidNot)
{
    writeFile(path("replaced.txt"), "new");
    writeFile(session.filePath("replaced/replaced.txt"), "old");
    writeFile(session.filePath("replaced/deleted.txt"), "deleted, kept");
    writeFile(path("created.txt"), "created");
    ASSERT_TRUE(QDir().mkdir(path("folder")));
    QString error;
    RollbackDataList none;
    ASSERT_TRUE(Journal::begin(session.path(), &none, &error));
    const QList<RollbackData> entries{
        RollbackData(FILE_REPLACE, path("replaced.txt"), session.filePath("replaced/replaced.txt")),
        RollbackData(FILE_REPLACE, path("deleted.txt"), session.filePath("replaced/deleted.txt")),
        RollbackData(DIR_CREATE, path("folder")),
        RollbackData(FILE_CREATE, path("created.txt")),
        RollbackData(FILE_CREATE, path("folder/never-made.txt")),
        RollbackData(FILE_REPLACE, path("kept-then-restored.txt"), session.filePath("replaced/gone.txt")),
    };
    for (const RollbackData& entry : entries)
        ASSERT_TRUE(Journal::record(entry, &error));
    Journal::end(true);

    ASSERT_TRUE(Journal::undo(session.path(), nullptr, &error)) << error.toStdString();
    EXPECT_EQ(readFile(path("replaced.txt")), "old");
    EXPECT_EQ(readFile(path("deleted.txt")), "deleted, kept");
    EXPECT_FALSE(QFileInfo::exists(path("created.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("folder")));
    EXPECT_FALSE(QFileInfo::exists(Journal::path(session.path())));
}

// A restore that fails leaves the journal, and the kept original it names, for the next start.
TEST_F(JournalTest, AFailedRestoreKeepsTheJournalAndTheOriginal)
{
    ASSERT_TRUE(QDir().mkpath(path("blocked/in/the/way")));
    writeFile(session.filePath("replaced/blocked"), "original");
    QString error;
    RollbackDataList none;
    ASSERT_TRUE(Journal::begin(session.path(), &none, &error));
    ASSERT_TRUE(
        Journal::record(RollbackData(FILE_REPLACE, path("blocked"), session.filePath("replaced/blocked")), &error));
    Journal::end(true);
    EXPECT_FALSE(Journal::undo(session.path(), nullptr, &error));
    EXPECT_TRUE(error.contains("stay for the next start")) << error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(Journal::path(session.path())));
    EXPECT_EQ(readFile(session.filePath("replaced/blocked")), "original");
}

// The session's log keeps nothing in memory once the journal holds it: an undo reads it back, the
// entries of an earlier run of the session included.
TEST_F(JournalTest, ASessionLogKeptInTheJournalUndoesFromTheFile)
{
    QString error;
    RollbackDataList earlier;
    ASSERT_TRUE(Journal::begin(session.path(), &earlier, &error)) << error.toStdString();
    writeFile(path("a"), "new a");
    writeFile(session.filePath("a.kept"), "old a");
    ASSERT_TRUE(Journal::record(RollbackData(FILE_REPLACE, path("a"), session.filePath("a.kept")), &error));
    Journal::end(true);

    ASSERT_TRUE(Journal::begin(session.path(), &earlier, &error));
    RollbackDataList log;
    log.keepInJournal(earlier.size());
    EXPECT_TRUE(log.hasChanges()) << "the earlier run's change counts";
    const RollbackData added(FILE_CREATE, path("b"));
    ASSERT_TRUE(Journal::record(added, &error));
    writeFile(path("b"), "added");
    RollbackDataList file;
    file.add(added);
    log.addAll(file);
    EXPECT_TRUE(file.isEmpty());
    EXPECT_TRUE(log.isEmpty()) << "nothing of it in memory";

    EXPECT_TRUE(log.rollback(nullptr));
    EXPECT_EQ(readFile(path("a")), "old a");
    EXPECT_FALSE(QFileInfo::exists(path("b")));
    EXPECT_FALSE(log.hasChanges());
    EXPECT_TRUE(log.rollback(nullptr)) << "a second undo does nothing";
    log.add(added);
    log.clear();
    EXPECT_FALSE(log.hasChanges());
}

} // namespace
