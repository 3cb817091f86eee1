#include "logfile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>

namespace {

const char* levelSeparator(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtInfoMsg:
        return "\t|\tInfo\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    }
    return "\t|\tDebug\t|\t";
}

} // namespace

LogFile::LogFile(const QString& tempPath)
{
    if (!QFileInfo::exists(tempPath + QStringLiteral("/qc3_update_log")))
        return;
    const QString directory = logDirectory(tempPath);
    QDir().mkdir(directory);
    m_File.reset(new QFile(directory + logFileName(QDateTime::currentDateTime())));
    // A log that cannot be opened loses its records; the update goes on regardless.
    m_File->open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate);
    // Qt's formatting state is created on first use and destroyed at exit in reverse order of
    // creation; creating it now makes it outlive the exit handler that closes this log.
    record(QtDebugMsg, QString());
}

LogFile& LogFile::instance()
{
    // Never destroyed: threads and static destructors may still log while the process ends.
    static LogFile* const log = [] {
        auto* created = new LogFile(QDir::tempPath());
        std::atexit([] { instance().close(); });
        return created;
    }();
    return *log;
}

QByteArray LogFile::record(QtMsgType type, const QString& message)
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")).toLocal8Bit() +
           levelSeparator(type) + message.toLocal8Bit() + '\n';
}

QString LogFile::fileName() const
{
    return m_File ? m_File->fileName() : QString();
}

void LogFile::write(QtMsgType type, const QString& message)
{
    if (!enabled())
        return;
    // Formatting, write and flush under the lock: every record reaches the file whole, before the
    // caller goes on, and nothing touches Qt's state once close() ran at exit.
    QMutexLocker lock(&m_Mutex);
    if (!m_File->isOpen())
        return;
    m_File->write(record(type, message));
    m_File->flush();
}

void LogFile::close()
{
    QMutexLocker lock(&m_Mutex);
    if (m_File)
        m_File->close();
}

QString LogFile::logDirectory(const QString& tempPath)
{
    return QDir::toNativeSeparators(tempPath + QDir::separator() + QStringLiteral("quillcast_update_log") +
                                    QDir::separator());
}

QString LogFile::logFileName(const QDateTime& start)
{
    QString stamp = start.toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
    return QStringLiteral("update__") + stamp + QStringLiteral(".log");
}

void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogFile& log = LogFile::instance();
    log.write(type, message);
    if (type == QtFatalMsg)
        std::abort();
}
