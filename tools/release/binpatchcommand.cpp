/*
 * Runs the external binpatch program as a child process for its gen and apply commands, which both
 * go through run with the command name first and three file paths after it. run turns each outcome
 * into Done, Failed or Unavailable and sets a one-line reason. A command that cannot be started,
 * or that exits with the usage status, is added to a set guarded by a mutex, so later calls from
 * any thread return Unavailable at once without starting a process. While a child runs, its
 * process id is registered with StopGuard.
 */
#include "binpatchcommand.h"

#include "stopguard.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>

namespace {

// Making an ensemble patch of a large program takes minutes; a command that runs this long hangs.
constexpr int kCommandTimeoutMs = 30 * 60 * 1000;
constexpr int kExitUsage = 2;

// Gives the last line after trimming, so "warning\nerror: bad patch\n" yields "error: bad patch";
// empty output yields an empty string.
QString lastLine(const QByteArray& output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.last().trimmed());
}

} // namespace

QString BinpatchCommand::locate(const QString& explicitPath)
{
    if (!explicitPath.isEmpty())
        return explicitPath;
    const QString fromEnvironment = qEnvironmentVariable("QC3_BINPATCH");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/binpatch");
}

BinpatchCommand::BinpatchCommand(const QString& program) : m_Program(program)
{
}

BinpatchCommand::Result BinpatchCommand::generate(const QString& oldFile, const QString& newFile,
                                                  const QString& patchFile, QString* reason)
{
    return run(QStringLiteral("gen"), {oldFile, newFile, patchFile}, reason);
}

BinpatchCommand::Result BinpatchCommand::apply(const QString& oldFile, const QString& patchFile, const QString& newFile,
                                               QString* reason)
{
    return run(QStringLiteral("apply"), {oldFile, patchFile, newFile}, reason);
}

BinpatchCommand::Result BinpatchCommand::run(const QString& command, const QStringList& files, QString* reason)
{
    if (isUnavailable(command)) {
        *reason = QStringLiteral("%1 has no working \"%2\" command").arg(m_Program, command);
        return Unavailable;
    }
    QProcess process;
    // Separate channels keep stderr alone for the reason, and stdin from the null device means the
    // child never waits for input.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(m_Program, QStringList{command} + files, QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        markUnavailable(command);
        *reason = QStringLiteral("cannot start %1: %2").arg(m_Program, process.errorString());
        return Unavailable;
    }
    // A signal that stops the publish ends the child too. The id is kept: once the child has ended,
    // QProcess reports 0.
    const qint64 pid = process.processId();
    StopGuard::childStarted(pid);
    const bool finished = process.waitForFinished(kCommandTimeoutMs);
    StopGuard::childEnded(pid);
    if (!finished) {
        // The killed child is waited for again so it has ended before the call returns.
        process.kill();
        process.waitForFinished();
        *reason = QStringLiteral("%1 %2 did not end within %3 minutes")
                      .arg(m_Program, command)
                      .arg(kCommandTimeoutMs / 60000);
        return Failed;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        *reason = QStringLiteral("%1 %2 crashed").arg(m_Program, command);
        return Failed;
    }
    if (process.exitCode() == kExitUsage) {
        // A usage error for a well-formed call: this binpatch does not know the command.
        markUnavailable(command);
        *reason = QStringLiteral("%1 has no \"%2\" command (%3)")
                      .arg(m_Program, command, lastLine(process.readAllStandardError()));
        return Unavailable;
    }
    if (process.exitCode() != 0) {
        *reason = lastLine(process.readAllStandardError());
        // Without text on stderr, the reason names the program, the command and the exit status.
        if (reason->isEmpty())
            *reason = QStringLiteral("%1 %2 failed with status %3").arg(m_Program, command).arg(process.exitCode());
        return Failed;
    }
    return Done;
}

bool BinpatchCommand::isUnavailable(const QString& command)
{
    QMutexLocker locker(&m_UnavailableMutex);
    return m_Unavailable.contains(command);
}

void BinpatchCommand::markUnavailable(const QString& command)
{
    QMutexLocker locker(&m_UnavailableMutex);
    m_Unavailable.insert(command);
}
