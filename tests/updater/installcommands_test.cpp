/*
 * Runs shell scripts through PrePostInstallListTaskSpecification and checks the end state, the
 * message signals, the reboot requests and the subtask weights that a list of install commands
 * produces. SetUp points Configuration's temporary directory at a fresh QTemporaryDir, and
 * script() writes the scripts there. runList builds a list over the caller's command vector, spies
 * on its signals, runs it to its end and collects an Outcome. Some tests drive a list by hand
 * instead, to cancel and reset it or to run an empty one.
 */
#include "configuration.h"
#include "prepostinstalltaskspecification.h"
#include "scriptedtask.h"
#include "testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

class InstallCommands : public ::testing::Test {
protected:
    // The tests name commands by bare file name and expect them to be found in this directory, so
    // it is set before any list is built.
    void SetUp() override { configuration.m_TempDir = temp.path(); }

    // Written without the executable bit, as a download arrives.
    void script(const QString& name, const QByteArray& body)
    {
        // The file is created without the executable bit, so the list has to make it runnable
        // itself. An ASSERT failure here returns only from this helper, not from the test.
        QFile file(temp.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
    }

    // end is the list's final state and messages holds the text of each message signal in order.
    // subTasks counts the subtasks the list made, and reboots counts its rebootRequested signals.
    struct Outcome {
        TaskState end;
        QStringList messages;
        int subTasks;
        int reboots;
    };
    Outcome runList(QList<InstallCommandData>& commands)
    {
        // The list reads the commands through this pointer, so the vector must outlive the run.
        // Each subtask is later checked to carry the 0.1 weight given here.
        PrePostInstallListTaskSpecification list(&commands, &configuration, nullptr, 0.1);
        QSignalSpy messages(&list, &TaskSpecification::message);
        QSignalSpy reboots(&list, &TaskSpecification::rebootRequested);
        list.execute();
        // A timeout is recorded as a failure, but the outcome is still collected so the remaining
        // checks can report.
        EXPECT_TRUE(waitForEnd(list, 60000));
        // Delivers events queued around the end, so the signals they carry are counted before the
        // spies are read.
        drainEvents();
        Outcome outcome{list.state(), {}, int(list.subTasks().size()), int(reboots.count())};
        for (const QList<QVariant>& args : messages)
            outcome.messages << args.at(0).toString();
        // Every subtask carries the list's weight, whatever its command's result.
        for (TaskSpecification* task : list.subTasks())
            EXPECT_DOUBLE_EQ(task->weight(), 0.1);
        return outcome;
    }

    QTemporaryDir temp;
    Configuration configuration;
};

// Each case runs one command alone. For example, one.sh marked optional exits 1 and gets the same
// failure message as when it is required, but the list still ends Finished.
TEST_F(InstallCommands, ExitCodesRequiredAndOptional)
{
    script("ok.sh", "exit 0");
    script("one.sh", "exit 1");
    script("two.sh", "exit 2");
    // The shell kills itself with a signal instead of exiting, so this case covers a command that
    // dies.
    script("crash.sh", "kill -SEGV $$");
    struct Case {
        const char* command;
        bool required;
        TaskState end;
        QStringList tail; // messages after "Starting install condition" and "Starting <command>"
    } cases[] = {
        {"ok.sh", true, Finished, {"ok.sh completed sucessfully"}},
        {"one.sh", true, Failed, {"Failed to complete one.sh, exit code: 1"}},
        {"one.sh", false, Finished, {"Failed to complete one.sh, exit code: 1"}},
        {"two.sh", true, Failed, {}},
        {"two.sh", false, Finished, {}},
        {"crash.sh", true, Failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.required ? " required" : " optional"));
        QList<InstallCommandData> commands{{c.command, {}, c.required}};
        const Outcome outcome = runList(commands);
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(outcome.messages,
                  QStringList({"Starting install condition", QString("Starting ") + c.command}) + c.tail);
    }
}

// A command that hangs is stopped at its time limit with everything it started, and counts as failed.
TEST_F(InstallCommands, AHungCommandIsStoppedWithItsChildrenAtItsTimeLimit)
{
    const QString pidFile = temp.filePath("child.pid");
    // The script starts a background sleep, writes that child's pid to a file and waits on it. The
    // shell therefore hangs, and its child outlives it unless stopping the command also stops what
    // it started.
    script("hang.sh", "sleep 300 &\necho $! > '" + pidFile.toUtf8() + "'\nwait");
    // The 500 ms limit appears in the expected message as 0.5 s.
    configuration.m_CommandTimeLimitMs = 500;
    QList<InstallCommandData> commands{{"hang.sh", {}, true}};
    const Outcome outcome = runList(commands);
    EXPECT_EQ(outcome.end, Failed);
    EXPECT_TRUE(outcome.messages.contains("hang.sh did not end within 0.5 s and was stopped"))
        << outcome.messages.join('\n').toStdString();
    bool ok = false;
    // The pid is written before the wait, so the file exists once the script has reached its hang.
    const pid_t child = readFile(pidFile).trimmed().toInt(&ok);
    ASSERT_TRUE(ok);
    // A zombie nobody has reaped yet counts as stopped.
    const auto alive = [child] {
        const QByteArray stat = readFile("/proc/" + QString::number(child) + "/stat");
        // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name
        // and one space, hence lastIndexOf(')') + 2. kill with signal 0 only tests that the pid
        // exists.
        return ::kill(child, 0) == 0 && !stat.mid(stat.lastIndexOf(')') + 2, 1).startsWith('Z');
    };
    QElapsedTimer timer;
    timer.start();
    // Polls every 10 ms for up to 10 s, because the child may die some time after the list has
    // ended.
    while (alive() && timer.elapsed() < 10000)
        QThread::msleep(10);
    EXPECT_FALSE(alive()) << "the command's child was stopped with it";
}

TEST_F(InstallCommands, RebootRequestTravelsUpTheListOnce)
{
    // The expected message shows that exit code 1010 counts as success with a reboot required. The
    // list then goes on to ok.sh and ends Finished.
    script("reboot.sh", "exit 1010");
    script("ok.sh", "exit 0");
    QList<InstallCommandData> commands{{"reboot.sh", {}, true}, {"ok.sh", {}, true}};
    const Outcome outcome = runList(commands);
    EXPECT_EQ(outcome.end, Finished);
    EXPECT_TRUE(outcome.messages.contains("reboot.sh completed sucessfully, reboot required"));
    EXPECT_EQ(outcome.reboots, 1);
}

TEST_F(InstallCommands, ListRunsInOrderStopsOnARequiredFailureAndSkipsMissingOptionals)
{
    const QString log = temp.filePath("log");
    script("first.sh", "echo \"first [$1] [$2]\" >> '" + log.toUtf8() + "'");
    script("fails.sh", "exit 3");
    script("never.sh", "echo never >> '" + log.toUtf8() + "'");
    QList<InstallCommandData> commands{
        {"missing.sh", {}, false},
        {"first.sh", {"--dir=/opt/my dir", "plain"}, true},
        {"fails.sh", {}, true},
        {"never.sh", {}, true},
    };
    const Outcome outcome = runList(commands);
    EXPECT_EQ(outcome.end, Failed);
    // There are four subtasks, one per command, even though never.sh never runs.
    EXPECT_EQ(outcome.subTasks, 4);
    ASSERT_GE(outcome.messages.size(), 3);
    // Messages 0 and 1 are the list's start message and "Starting missing.sh", so message 2 is the
    // failure to start it; the optional command does not stop the list.
    EXPECT_TRUE(outcome.messages[2].startsWith("Failed to start missing.sh: ")) << outcome.messages[2].toStdString();
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The argument that holds a space arrives as one argument, with no word splitting between the
    // list and the script.
    EXPECT_EQ(file.readAll(), "first [--dir=/opt/my dir] [plain]\n") << "arguments are passed exactly";
}

// Cancelled while a command runs, the list ends Canceled and starts no further command; reset,
// it runs every command again from the first.
TEST_F(InstallCommands, CancelWhileACommandRunsThenResetAndRunAgain)
{
    const QString log = temp.filePath("log");
    script("slow.sh", "sleep 1; echo slow >> '" + log.toUtf8() + "'");
    script("next.sh", "echo next >> '" + log.toUtf8() + "'");
    QList<InstallCommandData> commands{{"slow.sh", {}, true}, {"next.sh", {}, true}};
    PrePostInstallListTaskSpecification list(&commands, &configuration, nullptr, 0.1);
    list.execute();
    // Cancels 200 ms in, while slow.sh is inside its one-second sleep.
    QTimer::singleShot(200, &list, [&list] { list.cancel(); });
    ASSERT_TRUE(waitForEnd(list, 60000));
    EXPECT_EQ(list.state(), Canceled);
    // The running command ends on its own; the next one never starts.
    QElapsedTimer timer;
    timer.start();
    // Waits up to 30 s for slow.sh to append its line after the cancel. Events are processed
    // meanwhile, so a next.sh started by mistake would also get to write.
    while (readFile(log) != "slow\n" && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    drainEvents();
    EXPECT_EQ(readFile(log), "slow\n");

    // After reset, the same list runs both commands from the first, so the log gains "slow" and
    // then "next".
    list.reset();
    list.execute();
    ASSERT_TRUE(waitForEnd(list, 60000));
    EXPECT_EQ(list.state(), Finished);
    EXPECT_EQ(list.subTasks().size(), 2);
    EXPECT_EQ(readFile(log), "slow\nslow\nnext\n");
}

TEST_F(InstallCommands, EmptyListFinishesAtOnceWithoutMessages)
{
    QList<InstallCommandData> commands;
    PrePostInstallListTaskSpecification list(&commands, &configuration, nullptr, 0.1);
    QSignalSpy messages(&list, &TaskSpecification::message);
    list.execute();
    // Checked without waiting: with no commands, the list reaches Finished inside execute and
    // emits no message, not even a start message.
    EXPECT_EQ(list.state(), Finished);
    EXPECT_TRUE(messages.isEmpty());
}

} // namespace

