#include "binpatchcommand.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

namespace {

// Making an ensemble patch of a large program takes minutes; a command that runs this long hangs.
constexpr int kCommandTimeoutMs = 30 * 60 * 1000;
constexpr int kExitUsage = 2;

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

BinpatchCommand::BinpatchCommand(const QString& program) : m_Program(program) {}

BinpatchCommand::Result BinpatchCommand::generate(const QString& oldFile, const QString& newFile,
                                                  const QString& patchFile, QString* reason)
{
    return run(QStringLiteral("gen"), {oldFile, newFile, patchFile}, reason);
}

BinpatchCommand::Result BinpatchCommand::apply(const QString& oldFile, const QString& patchFile,
                                               const QString& newFile, QString* reason)
{
    return run(QStringLiteral("apply"), {oldFile, patchFile, newFile}, reason);
}

BinpatchCommand::Result BinpatchCommand::run(const QString& command, const QStringList& files, QString* reason)
{
    if (m_Unavailable.contains(command)) {
        *reason = QStringLiteral("%1 has no working \"%2\" command").arg(m_Program, command);
        return Unavailable;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(m_Program, QStringList{command} + files, QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        m_Unavailable.insert(command);
        *reason = QStringLiteral("cannot start %1: %2").arg(m_Program, process.errorString());
        return Unavailable;
    }
    if (!process.waitForFinished(kCommandTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        *reason = QStringLiteral("%1 %2 did not end within %3 minutes").arg(m_Program, command).arg(kCommandTimeoutMs / 60000);
        return Failed;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        *reason = QStringLiteral("%1 %2 crashed").arg(m_Program, command);
        return Failed;
    }
    if (process.exitCode() == kExitUsage) {
        // A usage error for a well-formed call: this binpatch does not know the command.
        m_Unavailable.insert(command);
        *reason = QStringLiteral("%1 has no \"%2\" command (%3)")
                      .arg(m_Program, command, lastLine(process.readAllStandardError()));
        return Unavailable;
    }
    if (process.exitCode() != 0) {
        *reason = lastLine(process.readAllStandardError());
        if (reason->isEmpty())
            *reason = QStringLiteral("%1 %2 failed with status %3").arg(m_Program, command).arg(process.exitCode());
        return Failed;
    }
    return Done;
}
