/*
 * Runs whole replace stages of FileReplaceListTaskSpecification over a real installation directory
 * and a separate session directory, then checks installed contents, permission bits, rollback and
 * behaviour on reset or destruction. The fixture creates the installation under one QTemporaryDir
 * and the session directory under a root that a test may move to another file system. Downloads
 * are written plain or gzip-packed, with the SHA-512 and size of the unpacked content. runStage
 * executes one stage, waits for it to end, drains events and collects its messages. Snapshots of
 * the installation tree (names, hex contents, octal modes) compare the tree before and after a
 * failure.
 */
#include "configuration.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installedfilebackup.h"
#include "scriptedtask.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QCoreApplication>
#include <QThread>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

QString sha512(const QByteArray& content)
{
    // Lowercase hex of the SHA-512. The stage compares the unpacked result against this value and
    // reports "Signature check failed" when they differ.
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

unsigned modeOf(const QString& path)
{
    struct stat st;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type, so a rw-r--r-- file gives 0644. A failed stat gives 0 instead of failing here.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A snapshot of every file and directory below a root, with contents, to compare before and after.
QStringList snapshot(const QString& root)
{
    QStringList entries;
    QDir dir(root);
    // Hidden entries are included, so leftover dot files from a stage show up. Name order makes
    // two snapshots of the same tree compare equal.
    const QFileInfoList infos =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& info : infos) {
        if (info.isDir()) {
            entries << info.fileName() + "/";
            for (const QString& inner : snapshot(info.filePath()))
                entries << info.fileName() + "/" + inner;
        } else {
            // A file becomes "name=<hex contents> <octal mode>". Directories get a trailing slash,
            // and their entries are prefixed with the directory name by recursion.
            entries << info.fileName() + "=" + QString::fromLatin1(readFile(info.filePath()).toHex()) +
                           " " + QString::number(modeOf(info.filePath()), 8);
        }
    }
    return entries;
}

bool gzip(const QString& path)
{
    QProcess process;
    // -n leaves the name and time stamp out of the header, and -f overwrites. gzip replaces path
    // with path.gz, which packed renames back.
    process.start("gzip", {"-9", "-n", "-f", path});
    // A timeout after 60 s, or a non-zero exit, counts as failure.
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

// One replace stage over a real installation. The session directory lies in tempRoot, which may
// be another file system than the installation.
class Replace : public ::testing::Test {
protected:
    void SetUp() override { useTempRoot(QDir::tempPath()); }

    void useTempRoot(const QString& root)
    {
        // Replacing the pointer deletes the previous session root. The installation stays in
        // installRoot, so a second call only moves the session directory.
        tempRoot.reset(new QTemporaryDir(root + "/qc3_replace_XXXXXX"));
        // ASSERT_TRUE in a void helper returns only from the helper, so the test itself goes on.
        ASSERT_TRUE(tempRoot->isValid());
        configuration.m_InstallDir = installRoot.filePath("install");
        configuration.m_TempDir = tempRoot->filePath("quillcast_temp_1");
        ASSERT_TRUE(QDir().mkpath(configuration.m_InstallDir));
        ASSERT_TRUE(QDir().mkpath(configuration.m_TempDir));
    }
    QString install(const QString& relative) const { return configuration.m_InstallDir + "/" + relative; }
    QString temp(const QString& relative) const { return configuration.m_TempDir + "/" + relative; }

    // A packed download (gzip made by gzip) of content, named name in the temporary directory.
    ReplaceData packed(const QString& name, const QString& target, const QByteArray& content)
    {
        writeFile(temp(name), content);
        EXPECT_TRUE(gzip(temp(name)));
        // The download keeps the name it was given, for example "bin/update.pkg", even though its
        // content is gzip.
        EXPECT_TRUE(QFile::rename(temp(name) + ".gz", temp(name)));
        // Carries the hash and size of the unpacked content, not of the packed bytes, plus the
        // target path inside the installation.
        return ReplaceData{"client", name, sha512(content), quint64(content.size()), target, QString()};
    }
    ReplaceData plain(const QString& name, const QByteArray& content)
    {
        writeFile(temp(name), content);
        // No hash, zero size and no target. The first test shows such a file installed under its
        // own relative name.
        return ReplaceData{"client", name, QString(), 0, QString(), QString()};
    }

    // The list is taken by value because the specification keeps a pointer to it. Each call gets
    // its own rollback log.
    TaskState runStage(QList<ReplaceData> replaces, QStringList* messages = nullptr)
    {
        RollbackDataList log;
        FileReplaceListTaskSpecification list(&replaces, &log, &configuration, nullptr, 0.4);
        QSignalSpy spy(&list, &TaskSpecification::message);
        list.execute();
        EXPECT_TRUE(waitForEnd(list, 60000));
        // Drains queued events so messages sent near the end reach the spy before it is read.
        drainEvents();
        if (messages) {
            for (const QList<QVariant>& args : spy)
                *messages << args.at(0).toString();
        }
        return list.state();
    }

    QTemporaryDir installRoot;
    // A pointer so useTempRoot can swap the session root during a test.
    std::unique_ptr<QTemporaryDir> tempRoot;
    Configuration configuration;
};

TEST_F(Replace, InstallsCopiesUnpacksAndSetsProgramPermissions)
{
    writeFile(install("data/readme.txt"), "old readme");
    writeFile(install("libcore.so.1"), "old library");
    // The library starts at 0600. Ending at 0755 shows that for this name the stage sets the
    // program mode rather than keeping the installed one.
    ASSERT_TRUE(QFile::setPermissions(install("libcore.so.1"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QList<ReplaceData> replaces{
        plain("data/readme.txt", "new readme"),
        packed("libcore.so.1.gz", "libcore.so.1", "new library"),
        packed("bin/update.pkg", "bin/update", "new updater"),
    };
    QStringList messages;
    ASSERT_EQ(runStage(replaces, &messages), Finished) << messages.join('\n').toStdString();
    EXPECT_EQ(readFile(install("data/readme.txt")), "new readme") << "a plain file replaces an installed one";
    EXPECT_EQ(readFile(install("libcore.so.1")), "new library");
    EXPECT_EQ(readFile(install("bin/update")), "new updater");
    EXPECT_EQ(modeOf(install("libcore.so.1")), 0755u);
    EXPECT_EQ(modeOf(install("bin/update")), 0755u);
    // 0022 covers the group and other write bits.
    EXPECT_EQ(modeOf(install("data/readme.txt")) & 0022, 0u) << "nothing written is writable by others";

    // A program whose name is on no built-in list is executable when the product ini lists it.
    ReplaceData listed = packed("helper.gz", "tools/qc3-helper", "#!/bin/sh\n");
    // Only this flag separates it from notes below, which ends at 0644.
    listed.executable = true;
    ASSERT_EQ(runStage({listed, packed("notes.gz", "tools/notes", "notes")}), Finished);
    EXPECT_EQ(modeOf(install("tools/qc3-helper")), 0755u);
    EXPECT_EQ(modeOf(install("tools/notes")), 0644u);
}

TEST_F(Replace, AFailureLeavesTheInstallationExactlyAsItWas)
{
    for (const QString& root : {QDir::tempPath(), QString("/dev/shm")}) {
        SCOPED_TRACE(root.toStdString());
        if (root == "/dev/shm") {
            struct stat a, b;
            // The second round runs only when /dev/shm exists and has a different st_dev than the
            // installation. Otherwise the loop skips it.
            if (::stat("/dev/shm", &a) != 0 ||
                ::stat(QFile::encodeName(installRoot.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
                continue; // no second file system here
            useTempRoot(root);
        }
        // Rebuilt each round so both rounds start from the same three files.
        QDir(configuration.m_InstallDir).removeRecursively();
        writeFile(install("a.txt"), "old a");
        writeFile(install("bin/tool"), "old tool");
        writeFile(install("c.txt"), "old c");
        const QStringList before = snapshot(configuration.m_InstallDir);

        QList<ReplaceData> replaces{
            packed("a.gz", "a.txt", "new a"),
            plain("new/dir/b.txt", "new b"),
            packed("bin/tool.gz", "bin/tool", "new tool"),
            packed("c.gz", "c.txt", "new c"),
        };
        // The third entry's expected hash cannot match. The stage therefore fails part-way and has
        // to undo what earlier entries changed, including the new directories.
        replaces[2].fileSha512 = sha512("something else"); // the unpacked result does not match
        QStringList messages;
        EXPECT_EQ(runStage(replaces, &messages), Failed);
        EXPECT_TRUE(messages.contains("rolling back file updates"));
        EXPECT_TRUE(messages.contains("Signature check failed for " + install("bin/tool"))) << messages.join('\n').toStdString();
        // The session's clean-up removes the backup folder a session on another file system needs.
        InstalledFileBackup::removeHiddenFolder(configuration);
        EXPECT_EQ(snapshot(configuration.m_InstallDir), before)
            << "replaced files are back byte for byte, created files and directories are gone";
    }
}

// Watched from another thread while a stage replaces them, installed files never vanish: each
// path holds the old or the new file at every instant, so a kill at any moment leaves a runnable
// installation. A replaced program keeps its execute bit.
TEST_F(Replace, InstalledFilesStayInPlaceUntilTheirReplacementIsRenamedOverThem)
{
    // 24 MiB with one changing byte per 4 KiB block. Unpacking takes long enough for the watcher
    // to sample the paths many times.
    QByteArray big(24 << 20, '\0');
    for (int i = 0; i < big.size(); i += 4096)
        big[i] = char(i >> 12);
    writeFile(install("update"), "old updater");
    writeFile(install("tools/helper"), "old helper");
    ASSERT_TRUE(QFile::setPermissions(install("tools/helper"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                   QFileDevice::ExeOwner));
    const QList<ReplaceData> replaces{packed("update.gz", "update", big), packed("helper.gz", "tools/helper", big),
                                      plain("tools/helper2", "plain")};
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    // Paths are encoded once, before the thread starts, so the loop only calls lstat.
    const QByteArray watched[] = {QFile::encodeName(install("update")), QFile::encodeName(install("tools/helper"))};
    std::thread watcher([&] {
        while (!stop) {
            struct stat st;
            for (const QByteArray& path : watched) {
                // Any failure of lstat counts as the path missing at that moment.
                if (::lstat(path.constData(), &st) != 0)
                    ++missing;
            }
        }
    });
    QStringList messages;
    const TaskState end = runStage(replaces, &messages);
    // The watcher is stopped only after the stage has ended, so it covers the whole run.
    stop = true;
    watcher.join();
    ASSERT_EQ(end, Finished) << messages.join('\n').toStdString();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(readFile(install("update")), big);
    // The helper's owner-only rwx mode (0700) is kept on its replacement.
    EXPECT_EQ(modeOf(install("tools/helper")), 0700u) << "the installed file's mode goes to its replacement";
}

// Reset or destroyed while a file is being unpacked, the stage waits for that work before it rolls
// back: nothing is renamed into the installation afterwards, and the installed file is the old one.
TEST_F(Replace, ResetOrDestroyedWhileUnpackingLeavesTheOldFile)
{
    // 48 MiB, so the unpack is still running when the reset arrives.
    QByteArray big(48 << 20, '\0');
    for (int i = 0; i < big.size(); i += 512)
        big[i] = char(i >> 9);
    QList<ReplaceData> replaces{packed("big.gz", "big", big)};
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "reset");
        writeFile(install("big"), "old big");
        RollbackDataList log;
        auto list = std::make_unique<FileReplaceListTaskSpecification>(&replaces, &log, &configuration, nullptr, 0.4);
        list->execute();
        QElapsedTimer timer;
        timer.start();
        // Polls until a hidden .qc3_unzip_* file appears in the installation, which shows the
        // unpack has begun. Processing events for 1 ms per pass lets the stage's queued work run,
        // with a 30 s limit.
        while (QDir(configuration.m_InstallDir).entryList({".qc3_unzip_*"}, QDir::Files | QDir::Hidden).isEmpty()) {
            ASSERT_LT(timer.elapsed(), 30000) << "the unpack did not start";
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        // Destroying through the unique_ptr and calling reset are the two paths under test.
        if (destroy)
            list.reset();
        else
            list->reset();
        drainEvents();
        // Waits, then drains again, so a late finish of the unpack would have had time to rename
        // its result into place.
        QThread::msleep(100);
        drainEvents();
        EXPECT_EQ(readFile(install("big")), "old big");
        // No .qc3_ temporary files are left behind in the installation.
        EXPECT_TRUE(QDir(configuration.m_InstallDir).entryList({".qc3_*"}, QDir::Files | QDir::Hidden).isEmpty());
        // An empty log means nothing was recorded as applied.
        EXPECT_TRUE(log.isEmpty());
    }
}

// A directory where a file belongs is never moved aside with the user's files in it: the file
// fails and the installation stays as it was.
TEST_F(Replace, ADirectoryInAFilesPlaceFailsTheStage)
{
    writeFile(install("a.txt"), "old a");
    // A directory holding a user file sits where the file data/notes.txt is to go.
    writeFile(install("data/notes.txt/keep"), "the user's");
    const QStringList before = snapshot(configuration.m_InstallDir);
    QStringList messages;
    EXPECT_EQ(runStage({packed("a.gz", "a.txt", "new a"), packed("notes.gz", "data/notes.txt", "notes")}, &messages),
              Failed);
    EXPECT_TRUE(messages.contains("Could not replace '" + install("data/notes.txt") + "': a directory is in its place"))
        << messages.join('\n').toStdString();
    // Removed before the snapshot, as in the failure test, since the backup folder is not part of
    // the installation as it was.
    InstalledFileBackup::removeHiddenFolder(configuration);
    EXPECT_EQ(snapshot(configuration.m_InstallDir), before);
}

// A stage that failed and rolled back is reset and run again with its cause gone: it installs
// everything, and the second run's rollback log holds only its own changes.
TEST_F(Replace, AResetStageRunsAgainAfterAFailure)
{
    writeFile(install("a.txt"), "old a");
    writeFile(install("data/notes.txt/keep"), "the user's");
    QList<ReplaceData> replaces{packed("a.gz", "a.txt", "new a"), packed("notes.gz", "data/notes.txt", "notes")};
    RollbackDataList log;
    FileReplaceListTaskSpecification list(&replaces, &log, &configuration, nullptr, 0.4);
    list.execute();
    ASSERT_TRUE(waitForEnd(list, 60000));
    EXPECT_EQ(list.state(), Failed);
    EXPECT_EQ(readFile(install("a.txt")), "old a");

    // The cause is removed before the reset. Running execute again without the reset is not
    // covered here.
    ASSERT_TRUE(QDir(install("data/notes.txt")).removeRecursively());
    list.reset();
    list.execute();
    ASSERT_TRUE(waitForEnd(list, 60000));
    drainEvents();
    EXPECT_EQ(list.state(), Finished);
    EXPECT_EQ(readFile(install("a.txt")), "new a");
    EXPECT_EQ(readFile(install("data/notes.txt")), "notes");
}

TEST_F(Replace, DirectoriesFirstSortedThenFilesWithTheirShares)
{
    // "top" needs no directory. a/b/one needs both a and a/b.
    QList<ReplaceData> replaces{plain("a/b/one", "1"), plain("a/two", "2"), plain("top", "3")};
    RollbackDataList log;
    FileReplaceListTaskSpecification list(&replaces, &log, &configuration, nullptr, 0.4);
    list.execute();
    ASSERT_TRUE(waitForEnd(list));
    EXPECT_EQ(list.state(), Finished);
    // Two subtasks, for a and a/b. The installation root gets none.
    ASSERT_EQ(list.subTasks().size(), 2) << "the directories a and a/b";
    EXPECT_DOUBLE_EQ(list.subTasks()[0]->weight(), 0.05);
    ASSERT_EQ(list.workItemCount(), 3);
    // Together with 0.5 below for a list without directories, these are the file shares the stage
    // computes from the same 0.4 weight.
    EXPECT_DOUBLE_EQ(list.fileShare(), 0.3);
    EXPECT_EQ(readFile(install("a/b/one")), "1");

    QList<ReplaceData> flat{plain("x", "x"), plain("y", "y")};
    // Shares the first stage's log.
    FileReplaceListTaskSpecification noDirectories(&flat, &log, &configuration, nullptr, 0.4);
    noDirectories.execute();
    ASSERT_TRUE(waitForEnd(noDirectories));
    EXPECT_TRUE(noDirectories.subTasks().isEmpty());
    EXPECT_DOUBLE_EQ(noDirectories.fileShare(), 0.5);
}

TEST_F(Replace, ContainersAreUnpackedByTheirSuffix)
{
    const QByteArray content = QByteArray("engine container ").repeated(100);
    writeFile(temp("src"), content);
    QProcess pack;
    // The container suffix of the target file name, not its content, selects how the download is
    // unpacked.
    pack.start(BINPATCH_TOOL, {"pack", temp("src"), temp("core._lzma2_")});
    ASSERT_TRUE(pack.waitForFinished(60000) && pack.exitCode() == 0);
    QList<ReplaceData> replaces{
        ReplaceData{"client", "core._lzma2_", sha512(content), quint64(content.size()), "core", QString()}};
    ASSERT_EQ(runStage(replaces), Finished);
    EXPECT_EQ(readFile(install("core")), content);
}

TEST_F(Replace, APatchedFileIsRebuiltFromTheKeptInstalledFile)
{
    // A real executable in two consecutive versions, and an ensemble patch between them.
    const QString data = BINPATCH_TEST_DATA;
    const QByteArray oldVersion = readFile(data + "/xmlwf_2.5.0-1+deb12u2");
    const QByteArray newVersion = readFile(data + "/xmlwf_2.5.0-1+deb12u5");
    writeFile(install("bin/xmlwf"), oldVersion);
    writeFile(temp("new"), newVersion);
    // The patch tool writes its output files with the prefix temp/bin/xmlwf_patch_, so the bin
    // directory must exist first.
    ASSERT_TRUE(QDir().mkpath(temp("bin")));
    QProcess gen;
    gen.start(BINPATCH_TOOL, {"gen", data + "/xmlwf_2.5.0-1+deb12u2", temp("new"), temp("bin/xmlwf_patch_")});
    ASSERT_TRUE(gen.waitForFinished(120000) && gen.exitCode() == 0);
    // The last field names the patch prefix relative to the session directory. The hash and size
    // are those of the new version.
    const ReplaceData patched{"client", "bin/xmlwf._lzma2_", sha512(newVersion), quint64(newVersion.size()),
                              "bin/xmlwf", "bin/xmlwf_patch_"};
    ASSERT_EQ(runStage({patched}), Finished);
    EXPECT_EQ(readFile(install("bin/xmlwf")), newVersion);
    // The stage rebuilds the file from the installed one without leaving a copy in the session
    // directory.
    EXPECT_FALSE(QFileInfo::exists(temp("bin/xmlwf_old"))) << "no copy of the installed file is made";

    // The same patch against a file it was not made for fails, and the installed file is back.
    writeFile(install("bin/xmlwf"), newVersion + "changed");
    QStringList messages;
    EXPECT_EQ(runStage({patched}, &messages), Failed);
    // Exactly one message names the patch failure. Its first path may be anything ending in
    // /bin/xmlwf, and the install path is escaped for the regular expression.
    EXPECT_EQ(messages.filter(QRegularExpression("^Could not patch '.*/bin/xmlwf' to '" +
                                                 QRegularExpression::escape(install("bin/xmlwf")) + "'$"))
                  .size(),
              1)
        << messages.join('\n').toStdString();
    // The rollback restores the altered file, not the patched result.
    EXPECT_EQ(readFile(install("bin/xmlwf")), newVersion + "changed");
}

} // namespace
