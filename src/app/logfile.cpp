// The opt-in log file, kept where only the user who runs the updater can reach it.
#include "logfile.h"

#include "privatefolder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    if (!markerSet(tempPath))
        return;
    QString reason;
    QString directory = logDirectory(tempPath);
    int folder = PrivateFolder::open(directory, true, &reason);
    if (folder < 0) {
        // Another account's folder would let it read the log, or replace it by a link to a file
        // of ours; the log goes where only this user writes, and the user learns where.
        const QString shared = directory;
        directory = PrivateFolder::stateHome() + QStringLiteral("/quillcast_update_log/");
        QString privateReason;
        folder = PrivateFolder::open(directory, true, &privateReason);
        std::fprintf(stderr, "update: the log folder %s is not used (%s); %s\n", shared.toLocal8Bit().constData(),
                     reason.toLocal8Bit().constData(),
                     folder < 0 ? qPrintable(QStringLiteral("no log is written (%1: %2)").arg(directory, privateReason))
                                : qPrintable(QStringLiteral("the log goes to %1").arg(directory)));
        if (folder < 0)
            return;
    }
    const QString name = logFileName(QDateTime::currentDateTime());
    const int fd = openLogFile(folder, name);
    ::close(folder);
    m_File.reset(new QFile);
    // A log that cannot be opened loses its records; the update goes on regardless.
    if (fd >= 0 && !m_File->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
        ::close(fd);
    m_FileName = directory + name;
    // Qt's formatting state is created on first use and destroyed at exit in reverse order of
    // creation; creating it now makes it outlive the exit handler that closes this log.
    record(QtDebugMsg, QString());
}

// Only a marker of this user's own counts: anyone may create names in the temporary folder.
bool LogFile::markerSet(const QString& tempPath)
{
    struct stat st;
    const QByteArray marker = QFile::encodeName(tempPath + QStringLiteral("/qc3_update_log"));
    return ::lstat(marker.constData(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

// A new file, never through a link; a file of the same second (two starts in one second) is
// taken over when it is a plain file of ours, as the folder is.
int LogFile::openLogFile(int folder, const QString& name)
{
    const QByteArray bytes = QFile::encodeName(name);
    int fd
        = ::openat(folder, bytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    fd = ::openat(folder, bytes.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0
        && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1
            || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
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
    return m_File ? m_FileName : QString();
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
