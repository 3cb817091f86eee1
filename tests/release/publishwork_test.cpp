/*
 * Tests the release tool's publish work: a JobRunner that caps both the number of jobs running at
 * once and the sum of their declared memory, and starts nothing after a failure; a StopGuard that
 * forgets ended children; ProgressLine's time estimate and status line; and whole publishes
 * through the SmallRelease fixture. JobRecorder builds jobs whose bodies log their start order and
 * the peaks of concurrency and memory under one mutex, and the runner tests compare those peaks
 * with the limits. The PublishWork tests publish versions into tree(), then check the containers
 * by inode, unpack ini files into QSettings, and run the tool's verify command. Each case empties
 * tree() first because every publish writes into the same folder.
 */
#include "binpatchcommand.h"
#include "container/container.h"
#include "jobrunner.h"
#include "progressline.h"
#include "smallrelease.h"
#include "stopguard.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

// Jobs that record how many of them, and how much of their declared memory, run at once.
class JobRecorder {
public:
    // Numbers come from m_Count's old value, so the first job built is "job 0". The lambda
    // captures this, so the recorder must outlive the run. A failing job still calls enter and
    // leave before it reports, so it counts in ran() and its memory is released.
    Job job(qint64 memory, bool succeeds = true)
    {
        const int number = m_Count++;
        return {QStringLiteral("job %1").arg(number), 1, memory, [this, memory, number, succeeds](QString* error) {
                    enter(memory, number);
                    // Some work, so that jobs overlap when they may.
                    QByteArray bytes(1 << 20, char(number));
                    for (int round = 0; round < 20; ++round)
                        bytes = sha512Of(bytes);
                    leave(memory);
                    if (!succeeds)
                        *error = QStringLiteral("job %1 failed").arg(number);
                    return succeeds;
                }};
    }

    int mostAtOnce() const { return m_MostAtOnce; }
    qint64 mostMemory() const { return m_MostMemory; }
    QList<int> ran() const { return m_Ran; }

private:
    // m_Ran records the order in which jobs start, not the order in which they end. The increment
    // comes before the max, so the peak includes the job that is entering.
    void enter(qint64 memory, int number)
    {
        QMutexLocker locker(&m_Mutex);
        m_Ran.append(number);
        m_MostAtOnce = std::max(m_MostAtOnce, ++m_AtOnce);
        m_Memory += memory;
        m_MostMemory = std::max(m_MostMemory, m_Memory);
    }
    // Must pair with enter using the same memory, or the running sum and every later peak are off.
    void leave(qint64 memory)
    {
        QMutexLocker locker(&m_Mutex);
        --m_AtOnce;
        m_Memory -= memory;
    }

    // Guards every counter below, because job bodies run concurrently and call enter and leave
    // from several threads.
    QMutex m_Mutex;
    int m_Count = 0;
    int m_AtOnce = 0;
    int m_MostAtOnce = 0;
    qint64 m_Memory = 0;
    qint64 m_MostMemory = 0;
    QList<int> m_Ran;
};

// The expectations are upper bounds (EXPECT_LE), so a runner that never overlaps jobs also passes.
// In "memory for two", two 10-unit jobs fit the budget of 25, but a third would make 30, so the
// peak is at most 2 jobs and 20 units. In the last case the 100-unit job exceeds the budget yet
// still runs. A peak of at most 100 means it never overlaps a 10-unit job, since that would reach
// 110. The small jobs may still pair up, giving 2 at once.
TEST(JobRunner, NeverStartsMoreThanTheJobsOrTheMemoryAllow)
{
    struct Case {
        const char* name;
        int parallel;
        qint64 budget;
        QList<qint64> memory;
        int mostAtOnce; // at most
        qint64 mostMemory;
    };
    const Case cases[] = {
        {"one at a time", 1, 1000, {10, 10, 10, 10, 10, 10}, 1, 10},
        {"three at a time", 3, 1000, {10, 10, 10, 10, 10, 10, 10, 10}, 3, 30},
        {"memory for two", 4, 25, {10, 10, 10, 10, 10, 10, 10, 10}, 2, 20},
        {"a job larger than the budget runs alone", 4, 25, {100, 10, 10, 10}, 2, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRecorder recorder;
        QList<Job> jobs;
        for (qint64 memory : c.memory)
            jobs.append(recorder.job(memory));
        QString error;
        EXPECT_TRUE(JobRunner(c.parallel, c.budget, nullptr).run(jobs, &error)) << error.toStdString();
        // Every job must have run, whatever the limits, so no job is dropped because it exceeds
        // the budget.
        EXPECT_EQ(recorder.ran().size(), c.memory.size());
        EXPECT_LE(recorder.mostAtOnce(), c.mostAtOnce);
        EXPECT_LE(recorder.mostMemory(), c.mostMemory);
    }
}

// With one job at a time the jobs run in order, so ran() being {0, 1, 2} shows that jobs 3 to 5
// never entered after job 2 failed. The error is that job's own message, unchanged.
TEST(JobRunner, StartsNoJobAfterAFailure)
{
    JobRecorder recorder;
    QList<Job> jobs;
    for (int i = 0; i < 6; ++i)
        jobs.append(recorder.job(10, i != 2));
    QString error;
    EXPECT_FALSE(JobRunner(1, 1000, nullptr).run(jobs, &error));
    EXPECT_EQ(error, "job 2 failed");
    EXPECT_EQ(recorder.ran(), QList<int>({0, 1, 2}));
}

// A stop kills the children still running, never the process ids of children that ended: by then
// another process may have that id.
TEST(StopGuard, ForgetsEveryChildThatEnded)
{
    // Both exit statuses are tried so that a child that fails is forgotten too. The generate
    // result is not checked, because only the child list after the call matters here.
    QTemporaryDir dir;
    for (const char* program : {"true", "false"}) {
        SCOPED_TRACE(program);
        BinpatchCommand command(QStringLiteral("/bin/") + program);
        QString reason;
        command.generate(dir.filePath("old"), dir.filePath("new"), dir.filePath("patch"), &reason);
        EXPECT_TRUE(StopGuard::runningChildren().isEmpty());
    }
}

// One large job runs long after the small ones ended: its bytes count while it runs, at the rate the
// finished jobs had, so the estimate does not wait for its end to fall.
TEST(ProgressLine, TheEstimateCountsRunningJobsAtTheRateOfFinishedOnes)
{
    // Sizes are decimal megabytes. The expected values fit this trace: 30 MB in 15 s of wall time
    // is 2 MB/s, so the 70 MB left take 35000 ms. The large job runs at the finished jobs' 1 MB
    // per second of job time, so 60 s count as 60 MB. That gives 90 MB in 75 s, or 1.2 MB/s, and
    // 10 MB left take 8333 ms. At 90 s the count is capped at the job's 70 MB, so nothing is left.
    const qint64 mb = 1000 * 1000;
    struct Case {
        const char* name;
        QList<ProgressLine::RunningJob> running;
        qint64 elapsedMs;
        qint64 leftMs;
    };
    // 30 MB done by small jobs that ran 30 s in all (two at a time, 15 s), of 100 MB.
    const Case cases[] = {
        {"nothing running", {}, 15000, 35000},
        {"the large job 60 s into its 70 MB", {{70 * mb, 60000}}, 75000, 8333},
        {"the large job past what it holds", {{70 * mb, 90000}}, 105000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProgressLine::estimateLeftMs(100 * mb, 30 * mb, 30000, c.running, c.elapsedMs), c.leftMs);
    }
    // With no finished bytes there is no rate to go by, and the estimate is -1 instead of a
    // number.
    EXPECT_EQ(ProgressLine::estimateLeftMs(100 * mb, 0, 0, {{70 * mb, 1000}}, 1000), -1);
}

// The status line keeps the job's name (its verb and the file's name) within the terminal's width.
TEST(ProgressLine, TheStatusLineKeepsTheJobsNameWithinTheWidth)
{
    // From 200 columns down to 70 the line drops parts in order: first the parenthesised details,
    // then " and 1 more". The verb and the end of the file name stay, and the line stays at least
    // one column short of the width.
    const QString overall = "[12/2080 jobs, 12.3 MB/180.2 MB, 3:20 left]";
    const QString label = "pack client/usr/lib/libreoffice/program/libmergedlo.so";
    struct Case {
        int columns;
        int more;
        bool details;
        bool others;
    };
    for (const Case& c :
         {Case{80, 0, false, false}, Case{80, 1, false, true}, Case{70, 1, false, false}, Case{200, 1, true, true}}) {
        SCOPED_TRACE(c.columns);
        const QString line = ProgressLine::statusLine(overall, label, "69.5 MB, 1:47", c.more, c.columns);
        EXPECT_LE(line.size(), c.columns - 1) << line.toStdString();
        EXPECT_TRUE(line.startsWith(overall + "; pack ")) << line.toStdString();
        EXPECT_TRUE(line.contains("mergedlo.so")) << line.toStdString();
        EXPECT_EQ(line.contains("(69.5 MB, 1:47)"), c.details) << line.toStdString();
        EXPECT_EQ(line.endsWith(" and 1 more"), c.others) << line.toStdString();
    }
}

class PublishWork : public SmallRelease {
protected:
    // Folder of version v, where its containers and ini files are published.
    QString versionDir(int v) const { return tree() + "/updater-images/client/" + QString::number(v); }

    // stat follows links, so for a symbolic link this gives the target's inode. The result is 0
    // when stat fails.
    static ino_t inode(const QString& file)
    {
        struct stat st { };
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : 0;
    }

    // The ini of a version, unpacked into the work folder.
    QString ini(int v, const QString& name)
    {
        const QString plain = path(name + QString::number(v));
        binpatch::UnpackContainer(QFile::encodeName(versionDir(v) + "/" + name + "._lzma2_").constData(),
                                  QFile::encodeName(plain).constData());
        return plain;
    }
};

// The reused container must equal the good bytes in every case. So a container that was packed
// again from client1 has the same bytes as the intact one.
TEST_F(PublishWork, IdenticalFilesAreReusedNotPackedAgain)
{
    // How the earlier containers (the client's and the updater's are one file) are changed.
    struct Case {
        const char* name;
        std::function<void(const QString& container, const QByteArray& good)> change;
        bool reused;
    };
    const Case cases[] = {
        {"intact", [](const QString&, const QByteArray&) {}, true},
        {"other bytes",
         [](const QString& container, QByteArray bytes) {
             // The lambda takes the bytes by value, so it flips bit 4 of the middle byte in a copy
             // only. The good bytes stay as they were.
             bytes[bytes.size() / 2] = static_cast<char>(bytes.at(bytes.size() / 2) ^ 0x10);
             writeFile(container, bytes);
         },
         false},
        // A link is never linked into the new folder, not even to the right bytes.
        {"a link to the right bytes",
         [this](const QString&, const QByteArray& good) {
             writeFile(path("elsewhere"), good);
             for (const char* section : {"/client/", "/update/"}) {
                 QFile::remove(versionDir(1) + section + "update._lzma2_");
                 QFile::link(path("elsewhere"), versionDir(1) + section + "update._lzma2_");
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case publishes version 1 afresh, so one case's change to its containers cannot
        // carry into the next.
        QDir(tree()).removeRecursively();
        ASSERT_EQ(publish(1).exitCode, 0);
        const QString earlier = versionDir(1) + "/client/update._lzma2_";
        const QByteArray good = readFile(earlier);
        c.change(earlier, good);

        const RunResult run = publish(2, {"--from", "1=" + path("client1")});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QString reused = versionDir(2) + "/client/update._lzma2_";
        // In the link case, earlier resolves to the file "elsewhere". An unequal inode therefore
        // also shows the new file is no hard link to the link's target.
        EXPECT_EQ(inode(reused) == inode(earlier), c.reused);
        EXPECT_FALSE(QFileInfo(reused).isSymLink());
        EXPECT_EQ(readFile(reused), good);
        // The updater's copy of the same file is the same container, in both versions.
        EXPECT_EQ(inode(versionDir(2) + "/update/update._lzma2_"), inode(reused));
        EXPECT_EQ(run.err.contains(" is not a plain file with the bytes its ini lists; packed again"), !c.reused)
            << run.err.toStdString();
        // readme.txt differs between the versions, so it is patched, not reused, and no reuse line
        // may name it.
        EXPECT_FALSE(run.err.contains("reuse client/data/readme.txt")) << run.err.toStdString();
        const RunResult verified = runRelease(
            {"verify", "--tree", tree(), "--version", "2", "--public-key", RELEASE_SOURCE_DIR "/keys/dev-public.der"});
        EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    }
}

// The second step installs the client's files: without the updater's own files among them an update deletes
// `update` (a file of the version before) or never installs it, and installations cannot update again.
TEST_F(PublishWork, RefusesAClientFolderWithoutTheUpdatersFiles)
{
    // Each case copies client1 and then adds the updater's lib folder, so "all of them" holds
    // every updater file and each other case removes or alters exactly one.
    writeFile(path("updater/lib/libqc3.so"), "library\n");
    struct Case {
        const char* name;
        std::function<void(const QString& client)> change;
        const char* expected; // empty: published
    };
    const Case cases[] = {
        {"all of them", [](const QString&) {}, ""},
        {"no update", [](const QString& client) { QFile::remove(client + "/update"); }, "update is missing"},
        {"another update", [](const QString& client) { writeFile(client + "/update", "another updater\n"); },
         "update differs"},
        {"no library", [](const QString& client) { QFile::remove(client + "/lib/libqc3.so"); },
         "lib/libqc3.so is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree()).removeRecursively();
        QDir(path("client")).removeRecursively();
        ASSERT_TRUE(copyTree(path("client1"), path("client")));
        ASSERT_TRUE(copyTree(path("updater/lib"), path("client/lib")));
        c.change(path("client"));
        const RunResult run = publish(1, {}, path("client"));
        const QString expected = QString::fromUtf8(c.expected);
        if (expected.isEmpty()) {
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(QStringLiteral("error: the client folder %1 does not hold the updater's files of "
                                                    "%2 (%3)")
                                         .arg(path("client"), path("updater"), expected)))
            << run.err.toStdString();
        // A refused publish must leave no version folder behind.
        EXPECT_FALSE(QFileInfo::exists(versionDir(1)));
    }
}

// A patch that cannot be made would send every user of that version the whole file: the publish fails and
// names it, unless whole files are accepted, which the summary then says.
TEST_F(PublishWork, AFailedPatchFailsThePublishAndNamesTheFile)
{
    struct Case {
        const char* name;
        QByteArray gen; // what the binpatch's gen does
        const char* reason;
    };
    // "kill -ABRT $$" aborts the wrapper's own shell, so the tool sees the binpatch die from a
    // signal and reports that it crashed.
    const Case cases[] = {
        {"gen aborts", "kill -ABRT $$", "crashed"},
        {"gen fails", "echo 'cannot allocate 512 MiB' >&2; exit 1", "cannot allocate 512 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString binpatch = path("binpatch");
        // The wrapper changes only the gen subcommand and hands every other call to the real tool
        // unchanged.
        writeFile(binpatch,
                  "#!/bin/sh\nif [ \"$1\" = gen ]; then " + c.gen + "; fi\nexec '" BINPATCH_TOOL "' \"$@\"\n");
        // Without the execute bit the tool could not start the wrapper at all, and the failure
        // tested would be a different one.
        ASSERT_EQ(::chmod(QFile::encodeName(binpatch).constData(), 0700), 0);
        for (const bool accepted : {false, true}) {
            SCOPED_TRACE(accepted ? "whole files accepted" : "whole files not accepted");
            QDir(tree()).removeRecursively();
            QStringList extra{"--from", "1=" + path("client1"), "--binpatch", binpatch};
            if (accepted)
                extra.append("--accept-whole-files");
            const RunResult run = publish(2, extra);
            // When whole files are not accepted, the publish fails with exit code 1, the error
            // names the file and the version it was patched from, and version 2 is never created.
            if (!accepted) {
                EXPECT_EQ(run.exitCode, 1);
                EXPECT_TRUE(run.err.contains("error: cannot make the patch of client/data/readme.txt from version 1: ")
                            && run.err.contains(QString::fromUtf8(c.reason)))
                    << run.err.toStdString();
                EXPECT_FALSE(QFileInfo::exists(versionDir(2)));
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            EXPECT_TRUE(run.out.contains(
                "Without a patch (--accept-whole-files), downloaded whole: client/data/readme.txt from version 1."))
                << run.out.toStdString();
        }
    }
}

TEST_F(PublishWork, NewInstallationTotalCountsEachDownloadOnce)
{
    // The library goes into both folders with the same bytes, so the client and updater each hold
    // a container for it, and it must be counted once.
    writeFile(path("updater/lib/libqc3.so"), QByteArray(3000, 'l'));
    ASSERT_TRUE(copyTree(path("updater/lib"), path("client1/lib")));
    const RunResult run = publish(1);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    // Everything in the folder but patches, and a client download of the same name and bytes
    // as the updater's only once: the first step leaves it in the session folder. A new installation
    // holds `update` of this version: neither step fetches it.
    qint64 expected = 0;
    QDirIterator it(versionDir(1), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = QDir(versionDir(1)).relativeFilePath(file);
        // This catches both client/update._lzma2_ and update/update._lzma2_, the two copies of the
        // updater's executable.
        if (relative.endsWith("/update._lzma2_"))
            continue;
        // For client/lib/libqc3.so._lzma2_ the twin is update/lib/libqc3.so._lzma2_. For paths
        // outside client/ the result is unused, because the startsWith test below fails first.
        const QString updaterTwin = versionDir(1) + "/update/" + relative.mid(QStringLiteral("client/").size());
        if (relative.startsWith("client/") && readFile(updaterTwin) == readFile(file))
            continue;
        expected += it.fileInfo().size();
    }
    EXPECT_TRUE(run.out.contains(QStringLiteral("Download for a new installation: %1 bytes.").arg(expected)))
        << run.out.toStdString() << "expected " << expected;
}

TEST_F(PublishWork, ExecutableFilesAreListedOutsideAnySection)
{
    writeFile(path("client1/bin/tool"), "#!/bin/sh\n");
    writeFile(path("client1/qc3client_runscript.sh"), "#!/bin/sh\n");
    for (const QString& file :
         {path("client1/bin/tool"), path("client1/qc3client_runscript.sh"), path("updater/update")})
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0700), 0);
    // The client's copy of update is not executable, while the updater's is. So update is listed
    // only in the updater's ini, even though the client folder holds the same bytes.
    ASSERT_EQ(::chmod(QFile::encodeName(path("client1/update")).constData(), 0644), 0);
    // A link counts with its target's mode.
    ASSERT_TRUE(QFile::link("tool", path("client1/bin/tool-link")));
    ASSERT_EQ(publish(1).exitCode, 0);

    QSettings client(ini(1, "qc3_client_linux_x86.ini"), QSettings::IniFormat);
    // executables is a top-level key, outside the one section group the ini holds.
    EXPECT_EQ(client.childGroups(), QStringList({"client"}));
    EXPECT_EQ(client.value("executables").toStringList(),
              QStringList({"bin/tool", "bin/tool-link", "qc3client_runscript.sh"}));
    QSettings updater(ini(1, "update_linux_x86.ini"), QSettings::IniFormat);
    EXPECT_EQ(updater.value("executables").toStringList(), QStringList({"update"}));
    EXPECT_EQ(updater.childGroups(), QStringList({"update"}));

    // Nothing executable: no key at all.
    ASSERT_EQ(::chmod(QFile::encodeName(path("updater/update")).constData(), 0644), 0);
    // Version 2 is published into an emptied tree, with the updater's update no longer executable.
    QDir(tree()).removeRecursively();
    ASSERT_EQ(publish(2).exitCode, 0);
    EXPECT_FALSE(QSettings(ini(2, "update_linux_x86.ini"), QSettings::IniFormat).contains("executables"));

    const RunResult verified = runRelease(
        {"verify", "--tree", tree(), "--version", "2", "--public-key", RELEASE_SOURCE_DIR "/keys/dev-public.der"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    EXPECT_FALSE(verified.err.contains("outside any section")) << verified.err.toStdString();
}

// Links and empty folders are listed outside any section, where updaters that do not know the keys look for
// nothing: those still install each link's target bytes as a file at the link's path, as before.
TEST_F(PublishWork, LinksAndEmptyFoldersAreListedOutsideAnySection)
{
    writeFile(path("client1/lib/libx.so.1.2"), "library\n");
    // A chain of links: libx.so leads to libx.so.1, which leads to libx.so.1.2. Each link is
    // listed with its own immediate target, not the file at the end of the chain.
    ASSERT_TRUE(QFile::link("libx.so.1.2", path("client1/lib/libx.so.1")));
    ASSERT_TRUE(QFile::link("libx.so.1", path("client1/lib/libx.so")));
    ASSERT_TRUE(QFile::link("readme.txt", path("client1/data/current.txt")));
    // An absolute link to a file inside the folder is installed as the relative way there.
    ASSERT_TRUE(QDir().mkpath(path("client1/bin")));
    // An absolute link whose target lies inside client1 must appear as "../data/readme.txt",
    // relative to bin.
    ASSERT_TRUE(QFile::link(path("client1/data/readme.txt"), path("client1/bin/readme")));
    ASSERT_TRUE(QDir().mkpath(path("client1/var/cache")));
    ASSERT_TRUE(QDir().mkpath(path("client1/logs")));
    const RunResult run = publish(1);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    QSettings client(ini(1, "qc3_client_linux_x86.ini"), QSettings::IniFormat);
    EXPECT_EQ(client.childGroups(), QStringList({"client"}));
    EXPECT_EQ(client.value("links").toStringList(),
              QStringList({"bin/readme::../data/readme.txt", "data/current.txt::readme.txt", "lib/libx.so::libx.so.1",
                           "lib/libx.so.1::libx.so.1.2"}));
    // Only empty folders are listed: var holds cache, and bin holds the readme link, so neither
    // appears.
    EXPECT_EQ(client.value("folders").toStringList(), QStringList({"logs", "var/cache"}));
    client.beginGroup("client");
    // Each link also has a container in the section, which gives updaters that ignore "links" the
    // target's bytes.
    for (const char* link : {"bin/readme", "data/current.txt", "lib/libx.so", "lib/libx.so.1"})
        EXPECT_TRUE(client.contains(QString::fromUtf8(link) + "._lzma2_")) << link;
    client.endGroup();
    QSettings updater(ini(1, "update_linux_x86.ini"), QSettings::IniFormat);
    EXPECT_FALSE(updater.contains("links"));
    EXPECT_FALSE(updater.contains("folders"));

    const RunResult verified = runRelease(
        {"verify", "--tree", tree(), "--version", "1", "--public-key", RELEASE_SOURCE_DIR "/keys/dev-public.der"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    EXPECT_FALSE(verified.err.contains("outside any section")) << verified.err.toStdString();
}

// Wraps each word in single quotes and turns every quote inside into '\'' (end the quote, an
// escaped quote, then reopen). For example, it's becomes 'it'\''s'. The word is taken by value, so
// replace leaves the caller's list alone.
QString shellQuoted(const QStringList& words)
{
    QStringList quoted;
    for (QString word : words)
        quoted.append("'" + word.replace("'", "'\\''") + "'");
    return quoted.join(' ');
}

TEST_F(PublishWork, ProgressIsOneLinePerJobOrRedrawnOnATerminal)
{
    const QStringList arguments{QC3_RELEASE_TOOL, "publish",
                                "--tree",         tree(),
                                "--version",      "2",
                                "--version-text", "2.0",
                                "--client",       path("client2"),
                                "--from",         "1=" + path("client1"),
                                "--updater",      path("updater"),
                                "--key",          RELEASE_SOURCE_DIR "/keys/dev-private.pem",
                                "--development",  "--binpatch",
                                BINPATCH_TOOL};
    // Two containers (the updater's update is the client's) and one patch.
    const RunResult piped = runProgram(arguments.first(), arguments.mid(1));
    ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    EXPECT_EQ(
        piped.err.count(QRegularExpression("^qc3-release: \\[\\d/3 jobs, .* elapsed, about .* left\\] .* done in ",
                                           QRegularExpression::MultilineOption)),
        3)
        << piped.err.toStdString();
    EXPECT_TRUE(piped.err.contains("[3/3 jobs, ")) << piped.err.toStdString();
    EXPECT_FALSE(piped.err.contains("\r")) << piped.err.toStdString();

    // The second run needs an empty tree, or it would find version 2 already published.
    QDir(tree()).removeRecursively();
    const RunResult terminal
        = runProgram("script", {"--quiet", "--return", "--command", shellQuoted(arguments), "/dev/null"});
    ASSERT_EQ(terminal.exitCode, 0) << terminal.out.toStdString();
    EXPECT_TRUE(terminal.out.contains("\r\033[K[")) << terminal.out.toStdString();
    // On a terminal the per-job "done in" lines give way to the line redrawn in place.
    EXPECT_FALSE(terminal.out.contains(" done in ")) << terminal.out.toStdString();
    EXPECT_TRUE(terminal.out.contains("Download for a new installation:")) << terminal.out.toStdString();
}

// The sizes readelf gives the sections named .debug* and .zdebug*.
qint64 debugBytesByReadelf(const QString& file)
{
    const RunResult run = runProgram("readelf", {"-S", "-W", file});
    // With -S -W each section is one line: name, type, address, offset, then size. The capture is
    // that fifth field, the size in hex, and the loop sums it over every matching section.
    static const QRegularExpression section("\\]\\s+\\.z?debug\\S*\\s+\\S+\\s+[0-9a-f]+\\s+[0-9a-f]+\\s+([0-9a-f]+)");
    qint64 total = 0;
    QRegularExpressionMatchIterator it = section.globalMatch(run.out);
    while (it.hasNext())
        total += it.next().captured(1).toLongLong(nullptr, 16);
    return total;
}

TEST_F(PublishWork, WarnsAboutElfFilesWithDebugSections)
{
    writeFile(path("tool.c"), "#include <stdio.h>\nint main(void) { puts(\"tool\"); return 0; }\n");
    ASSERT_TRUE(QDir().mkpath(path("client1/bin")));
    ASSERT_EQ(runProgram("cc", {"-g", "-O0", path("tool.c"), "-o", path("client1/bin/tool")}).exitCode, 0);
    // The stripped copy stands in for the updater's file, and it is copied into the client below,
    // so the client folder still holds every updater file.
    ASSERT_EQ(runProgram("objcopy", {"--strip-debug", path("client1/bin/tool"), path("updater/tool")}).exitCode, 0);
    ASSERT_TRUE(QFile::copy(path("updater/tool"), path("client1/tool")));
    const qint64 debugBytes = debugBytesByReadelf(path("client1/bin/tool"));
    ASSERT_GT(debugBytes, 0);
    ASSERT_EQ(debugBytesByReadelf(path("updater/tool")), 0);

    const RunResult run = publish(1);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("warning: %1 carries %2 bytes of debug sections").arg(path("client1/bin/tool")).arg(debugBytes)))
        << run.err.toStdString();
    // Only the unstripped bin/tool draws a warning, and it draws exactly one.
    EXPECT_EQ(run.err.count("bytes of debug sections"), 1) << run.err.toStdString();
}

} // namespace
