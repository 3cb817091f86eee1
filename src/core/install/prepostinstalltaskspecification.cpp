/*
 * Runs the pre- and post-install commands. The list task creates one task per command and passes
 * it a pointer into the plan's command list, so that list must stay unchanged while the tasks
 * live. Each task's createFunc builds a PrePostInstallFunc that copies the command and settings,
 * starts the program from the temporary directory in its own process group, waits within a time
 * limit, and turns the exit code into a result. A reboot request crosses back to the task by a
 * queued signal.
 */
#include "prepostinstalltaskspecification.h"

#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <signal.h>
#include <unistd.h>

namespace {

// A command asks for a reboot with exit code 1010; exit statuses on this system have eight bits,
// so a command's "exit 1010" arrives as 242.
constexpr int kRebootCode = 1010;

} // namespace

// A command runs in a process group of its own, so that one that passes its time limit goes
// with everything it started.
class CommandProcess : public QProcess {
protected:
    // setupChildProcess runs in the child after fork and before exec, so setpgid(0, 0) makes the
    // command the leader of a new group whose id equals its pid.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// Shared by every command: the wait for a start, and also the grace period after a group kill.
int PrePostInstallFunc::s_StartTimeoutMs = 30000;

PrePostInstallFunc::PrePostInstallFunc(InstallCommandData* command, Configuration* configuration)
    : m_Command(*command), m_TempDir(configuration->m_TempDir), m_TimeLimitMs(configuration->m_CommandTimeLimitMs)
{
}

bool PrePostInstallFunc::run()
{
    // Arguments go to the program exactly as the plan produced them.
    const QStringList& arguments = m_Command.arguments;
    const QString& command = m_Command.command;
    qDebug() << "Starting" << command << "args" << arguments;
    qDebug() << "temp dir:" << m_TempDir;
    emit message(QStringLiteral("Starting %1").arg(command));

    const QString program = m_TempDir + QDir::separator() + command;
    // Downloads carry no permission bits; a command must be executable to run at all.
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                       QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                       QFileDevice::ExeOther);
    CommandProcess process;
    // Nothing reads what the command prints; discarding it keeps a chatty command from filling memory.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The program path is the temporary directory joined with the plan's key; the plan only
    // accepts keys without '..' and not absolute.
    process.start(program, arguments, QIODevice::ReadOnly);
    qDebug() << command << "state" << process.state();
    bool ok = false;
    if (!process.waitForStarted(s_StartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error =" << process.errorString();
        emit message(QStringLiteral("Failed to start %1: %2").arg(command, process.errorString()));
    } else {
        qDebug() << "Wait for started completed";
        const bool finished = process.waitForFinished(m_TimeLimitMs);
        // A timeout while the process still runs kills the whole group via the negative pid; the
        // program keeps ok false.
        if (!finished && process.state() == QProcess::Running) {
            ::kill(static_cast<pid_t>(-process.processId()), SIGKILL);
            process.waitForFinished(s_StartTimeoutMs);
            emit message(QStringLiteral("%1 did not end within %2 s and was stopped")
                             .arg(command)
                             .arg(m_TimeLimitMs / 1000.0));
        } else if (!finished) {
            qDebug() << "Failed to run process, state =" << process.state() << ", error =" << process.errorString();
            emit message(QStringLiteral("Failed to run %1: %2").arg(command, process.errorString()));
        } else {
            qDebug() << "Wait for finished completed";
            // A crash has no meaningful exit code, so it is mapped to -1, which matches none of
            // the accepted codes.
            const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            qDebug() << "Process exit code:" << code;
            if (code == 0) {
                emit message(QStringLiteral("%1 completed sucessfully").arg(command));
                ok = true;
            } else if (code == kRebootCode || code == (kRebootCode & 0xff)) {
                emit message(QStringLiteral("%1 completed sucessfully, reboot required").arg(command));
                emit rebootRequested();
                ok = true;
            } else if (code == 1) {
                emit message(QStringLiteral("Failed to complete %1, exit code: %2").arg(command).arg(code));
            }
        }
    }
    // An optional command never stops the list: with required false, exit code 3 or a timeout
    // still returns true.
    return ok || !m_Command.required;
}

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(InstallCommandData* command,
                                                                 Configuration* configuration, QObject* parent,
                                                                 double weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Configuration(configuration)
{
}

ASyncFunc* PrePostInstallTaskSpecification::createFunc()
{
    auto* func = new PrePostInstallFunc(m_Command, m_Configuration);
    // The func emits from another thread, so the connection is queued, and rebootRequested is
    // raised on this task's thread.
    connect(func, &PrePostInstallFunc::rebootRequested, this, &TaskSpecification::rebootRequested,
            Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool ok)
{
    if (ok)
        setFinished();
    else
        setFailed();
}

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommandData>* commands,
                                                                         Configuration* configuration,
                                                                         QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent), m_Commands(commands), m_Configuration(configuration)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_Commands->isEmpty())
        emit message(QStringLiteral("Starting install condition"));
    // Each task gets the same 0.1 weight and a pointer to its entry in *m_Commands.
    for (InstallCommandData& command : *m_Commands)
        addSubTask(new PrePostInstallTaskSpecification(&command, m_Configuration, this, 0.1));
    m_State = Running;
    startSubTasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    clearSubTasks();
    TaskSpecification::reset();
}
