#include "publishedupdate.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>

namespace {

// The temporary files of the updater's writers and of the patch engine.
bool isTemporaryName(const QString& name)
{
    static const QRegularExpression pattern("^\\.(bp|qc3_copy_|qc3_unzip_|qc3_restore_)[A-Za-z0-9]{6}$");
    return pattern.match(name).hasMatch();
}

QStringList temporariesBelow(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (isTemporaryName(it.fileName()))
            found << it.filePath();
    }
    return found;
}

bool isRunnableUpdater(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
        st.st_size > 0;
}

bool runTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
        process.exitCode() == 0;
}

// Kill points spread over spanMs: shortCount of them, or for the long campaign QC3_KILL_POINTS
// divided by share.
QList<int> killDelays(int shortCount, int spanMs, int share = 1)
{
    const int count = qEnvironmentVariableIntValue("QC3_KILL_POINTS") / share;
    const int n = count > 0 ? count : shortCount;
    QList<int> delays;
    for (int i = 0; i < n; ++i)
        delays << i * spanMs / n;
    return delays;
}

class Reliability : public PublishedUpdate {
protected:
    void freshInstallation(int version)
    {
        QDir(install()).removeRecursively();
        QDir(temp()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(temp()));
        installVersion(version);
    }
    QStringList sessions() const { return QDir(temp()).entryList({"quillcast_temp_*"}, QDir::Dirs); }
    struct Ended {
        int status = -1;
        QByteArray output;
    };
    // Runs a program of the updater's to its end with the test's environment.
    Ended runToEnd(const QString& program, const QStringList& args) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        Ended ended;
        if (process.waitForFinished(kRunMs) && process.exitStatus() == QProcess::NormalExit)
            ended.status = process.exitCode();
        ended.output = process.readAll();
        return ended;
    }
    // Waits until a program runs from the session folder (step two); its pid, or 0.
    qint64 waitForStepTwo(int timeoutMs) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const QList<qint64> pids = processesRunningFrom(temp());
            if (!pids.isEmpty())
                return pids.first();
            QThread::msleep(2);
        }
        return 0;
    }
    // Starts an update to version 2 and SIGKILLs its step two delayMs after the replacing began
    // (the moment the first installed file is kept aside); false when no step two came.
    bool killStepTwoIntoReplacing(QProcess& update, int delayMs)
    {
        startUpdate(update, {"--nouser", "update_linux_x86", "2"});
        const qint64 stepTwo = waitForStepTwo(kRunMs);
        if (stepTwo == 0)
            return false;
        const QString session = temp() + "/" + sessions().value(0);
        QElapsedTimer timer;
        timer.start();
        while (!QFileInfo::exists(session + "/replaced") && timer.elapsed() < kRunMs
               && !processesRunningFrom(temp()).isEmpty())
            QThread::usleep(200);
        QThread::msleep(delayMs);
        ::kill(static_cast<pid_t>(stepTwo), SIGKILL);
        return true;
    }
    // After a kill: the installation holds its updater, and a new run brings it to version 2 and
    // leaves nothing behind.
    void expectRecoveryAfterKill(const std::string& point)
    {
        SCOPED_TRACE(point);
        EXPECT_TRUE(isRunnableUpdater(install() + "/update")) << "the installation has no runnable updater";
        ASSERT_TRUE(waitUntilNoProcessRunsFrom(temp(), kRunMs));
        EXPECT_EQ(runUpdate({"--nouser", "update_linux_x86", "2"}), 0);
        expectInstalled(2);
        EXPECT_EQ(temporariesBelow(install()), QStringList());
        EXPECT_EQ(sessions(), QStringList()) << "the session is removed";
    }
};

// SIGKILL at many moments of step two, most of them while it replaces files (the updater itself
// among them), then a restart: the installation always holds a runnable updater and the restart
// reaches version 2 with nothing left behind.
TEST_F(Reliability, KilledAtAnyMomentOfStepTwoTheNextRunFinishes)
{
    serve();
    int survived = 0;
    const QList<int> delays = killDelays(5, 20);
    for (int delay : delays) {
        freshInstallation(1);
        QProcess update;
        ASSERT_TRUE(killStepTwoIntoReplacing(update, delay));
        // Step one waits for step two and reports the kill as a failure.
        EXPECT_TRUE(update.waitForFinished(kRunMs));
        EXPECT_EQ(update.exitCode(), 1);
        expectRecoveryAfterKill("step two killed " + std::to_string(delay) + " ms into replacing");
        survived += !HasFailure();
    }
    for (int delay : killDelays(2, 600, 5)) {
        freshInstallation(1);
        QProcess update;
        startUpdate(update, {"--nouser", "update_linux_x86", "2"});
        ASSERT_TRUE(update.waitForStarted(kRunMs));
        QThread::msleep(delay);
        update.kill();
        update.waitForFinished(kRunMs);
        for (qint64 pid : processesRunningFrom(temp()))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        expectRecoveryAfterKill("step one killed " + std::to_string(delay) + " ms after its start");
    }
    RecordProperty("step_two_kill_points", delays.size());
    RecordProperty("step_two_kill_points_survived", survived);
}

// SIGKILL at moments of step two's replacing, then a continuation that fails (an obsolete file it
// cannot remove): the failure puts back every file of the session, those the killed run replaced
// included, so the installation is exactly version 1 again. A kill after the last deletion leaves
// nothing to fail, and the continuation finishes version 2.
TEST_F(Reliability, AContinuationThatFailsAfterAKillRestoresTheWholeSession)
{
    serve();
    int restored = 0;
    for (int delay : killDelays(5, 15)) {
        SCOPED_TRACE("killed " + std::to_string(delay) + " ms into replacing");
        freshInstallation(1);
        QMap<QString, QString> before = snapshot(install());
        QProcess update;
        ASSERT_TRUE(killStepTwoIntoReplacing(update, delay));
        ASSERT_TRUE(update.waitForFinished(kRunMs));
        ASSERT_TRUE(waitUntilNoProcessRunsFrom(temp(), kRunMs));

        const QString obsolete = install() + "/data/old-notes.txt";
        const bool fault = QFileInfo::exists(obsolete);
        if (fault && !runTool("chattr", {"+i", obsolete})) {
            std::cout << "[ SKIPPED  ] chattr +i is not possible here\n";
            return;
        }
        QString output;
        const int status = runUpdate({"--nouser", "update_linux_x86", "2"}, &output);
        if (fault)
            runTool("chattr", {"-i", obsolete});
        if (!fault) {
            EXPECT_EQ(status, 0) << output.toStdString();
            expectInstalled(2);
            continue;
        }
        EXPECT_EQ(status, 1) << output.toStdString();
        QMap<QString, QString> after = snapshot(install());
        after.remove("update.ini");
        before.remove("update.ini");
        EXPECT_EQ(after, before) << output.toStdString();
        restored += !HasFailure();
    }
    RecordProperty("continuations_restored", restored);
}

// Two updates started at the same moment run one after the other's refusal: one of them does the
// update, the other stops at once; a second step two for the same installation refuses to run.
TEST_F(Reliability, ConcurrentStartsRunOneUpdateAtATime)
{
    serve("location ~ big\\.bin { limit_rate 1m; }");
    freshInstallation(1);
    QProcess first;
    QProcess second;
    for (QProcess* update : {&first, &second}) {
        update->setProcessEnvironment(environment());
        update->setProcessChannelMode(QProcess::MergedChannels);
    }
    first.start(install() + "/update", {"--nouser", "update_linux_x86", "2"});
    second.start(install() + "/update", {"--nouser", "update_linux_x86", "2"});

    // While the winner's step one waits for its step two.
    const qint64 stepTwo = waitForStepTwo(kRunMs);
    ASSERT_NE(stepTwo, 0);
    const QString session = temp() + "/" + sessions().value(0);
    const Ended intruder = runToEnd(session + "/update", {"--clientupdate", "client_linux_x86", "2", "#"});
    EXPECT_EQ(intruder.status, 1);
    EXPECT_TRUE(intruder.output.contains("Another updater is working on")) << "a second step two refuses";

    ASSERT_TRUE(first.waitForFinished(kRunMs));
    ASSERT_TRUE(second.waitForFinished(kRunMs));
    const QString output = QString::fromLocal8Bit(first.readAll() + second.readAll());
    EXPECT_EQ(output.count("Another updater is working on '" + install() + "'"), 1) << output.toStdString();
    // The refused unattended start ends with a status of its own, never success; the other returns
    // the update's.
    EXPECT_EQ(QList<int>({first.exitCode(), second.exitCode()}).count(3), 1) << output.toStdString();
    EXPECT_EQ(QList<int>({first.exitCode(), second.exitCode()}).count(0), 1) << output.toStdString();
    ASSERT_TRUE(waitUntilNoProcessRunsFrom(temp(), kRunMs));
    expectInstalled(2);
    EXPECT_EQ(sessions(), QStringList());
}

// A script that stops the unattended update it started (SIGTERM, SIGINT or SIGHUP to step one)
// stops the whole update: step two is told, ends without finishing, and step one ends with its
// failure. Nothing keeps running or holds the installation, and the next run updates.
TEST_F(Reliability, ASignalToUnattendedStepOneEndsStepTwo)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        serve("location ~ big\\.bin { limit_rate 200k; }");
        freshInstallation(1);
        QMap<QString, QString> before = snapshot(install());
        QProcess update;
        startUpdate(update, {"--nouser", "update_linux_x86", "2"}, QProcess::MergedChannels);
        ASSERT_NE(waitForStepTwo(kRunMs), 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(update.processId()), signal), 0);
        ASSERT_TRUE(update.waitForFinished(kRunMs));
        EXPECT_EQ(update.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(update.exitCode(), 1) << update.readAll().toStdString();
        EXPECT_EQ(processesRunningFrom(temp()), QList<qint64>()) << "step two ended before step one";
        QMap<QString, QString> after = snapshot(install());
        after.remove("update.ini");
        before.remove("update.ini");
        EXPECT_EQ(after, before) << "nothing was installed after the signal";
        serve();
        EXPECT_EQ(runUpdate({"--nouser", "update_linux_x86", "2"}), 0);
        expectInstalled(2);
    }
}

// A step two whose session folder is gone (removed by another run's clean-up) finds no record of
// its installation: it stops before writing anything anywhere.
TEST_F(Reliability, AStepTwoWithoutItsSessionWritesNothing)
{
    serve();
    const QString lone = m_Root.filePath("lone");
    writeFile(lone + "/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
    const QMap<QString, QString> before = snapshot(lone);
    const Ended update = runToEnd(lone + "/update", {"--clientupdate", "client_linux_x86", "2", "#"});
    EXPECT_EQ(update.status, 1);
    EXPECT_TRUE(update.output.contains("Cannot update the installation ''"));
    EXPECT_EQ(snapshot(lone), before);
    EXPECT_EQ(sessions(), QStringList());
}

// Faults of the installation's file system: an obsolete file that cannot be deleted, a read-only
// installation, an installation on a full disk. Each fails the update, names its cause, and leaves
// the installation exactly as it was, with no session folder left behind when none can continue.
TEST_F(Reliability, InstallationFaultsFailCleanly)
{
    serve();
    struct Case {
        const char* name;
        std::function<bool()> fault; // false: not possible here (no root, no such file system)
        std::function<void()> undo;
        QString cause;
        bool sessionKept; // a failure in step two keeps the session for the next start
    };
    const QString mountPoint = install();
    const Case cases[] = {
        {"an obsolete file that cannot be deleted",
         [this] {
             return runTool("chattr", {"+i", install() + "/data/old-notes.txt"});
         },
         [this] {
             runTool("chattr", {"-i", install() + "/data/old-notes.txt"});
         },
         "Could not delete '" + install() + "/data/old-notes.txt': Operation not permitted", true},
        {"a read-only installation",
         [mountPoint] {
             return ::mount(QFile::encodeName(mountPoint).constData(), QFile::encodeName(mountPoint).constData(),
                            nullptr, MS_BIND, nullptr) == 0 &&
                 ::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr,
                         MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         [mountPoint] { ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH); },
         "Cannot lock the installation '" + install() + "': Read-only file system", false},
        {"a full disk",
         [this, mountPoint] {
             // Room for version 1 and a little more, not for the large file of version 2.
             const QString copy = m_Root.filePath("v1");
             if (!copyTree(install(), copy))
                 return false;
             qint64 used = 0;
             QDirIterator it(copy, QDir::Files, QDirIterator::Subdirectories);
             while (it.hasNext()) {
                 it.next();
                 used += it.fileInfo().size() + 4096;
             }
             const QByteArray options = "size=" + QByteArray::number(used + (1 << 20));
             if (::mount("qc3test", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, options.constData()) != 0)
                 return false;
             return copyTree(copy, install());
         },
         [mountPoint] { ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH); },
         "No space left on device: '" + install() + "/data' needs", true},
        {"a full temporary directory",
         [this] {
             // Room for the session's small files, not for the large one.
             return ::mount("qc3test", QFile::encodeName(temp()).constData(), "tmpfs", 0, "size=1m") == 0;
         },
         [this] { ::umount2(QFile::encodeName(temp()).constData(), MNT_DETACH); }, "No space left on device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstallation(1);
        struct Undo {
            const std::function<void()>& undo;
            ~Undo() { undo(); }
        } undo{c.undo};
        if (!c.fault()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": not possible on this machine\n";
            continue;
        }
        const QMap<QString, QString> before = snapshot(install());
        // Step two writes to the standard error it inherits from step one.
        const QString errors = m_Root.filePath("stderr");
        QFile::remove(errors);
        QProcess update;
        update.setProcessEnvironment(environment());
        update.setStandardErrorFile(errors);
        update.start(install() + "/update", {"--nouser", "update_linux_x86", "2"});
        EXPECT_TRUE(update.waitForFinished(kRunMs));
        EXPECT_EQ(update.exitCode(), 1) << "step one returns the failure, whichever step it was in";
        ASSERT_TRUE(waitUntilNoProcessRunsFrom(temp(), kRunMs));
        QMap<QString, QString> after = snapshot(install());
        after.remove("update.ini");
        QMap<QString, QString> expectedBefore = before;
        expectedBefore.remove("update.ini");
        EXPECT_EQ(after, expectedBefore);
        EXPECT_EQ(temporariesBelow(install()), QStringList());
        const QString log = QString::fromLocal8Bit(readFile(errors));
        EXPECT_TRUE(log.contains(c.cause)) << "the cause is named: " << c.cause.toStdString() << "\n"
                                           << log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(started()));
        EXPECT_EQ(!sessions().isEmpty(), c.sessionKept);
    }
}

} // namespace
