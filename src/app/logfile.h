#ifndef LOGFILE_H
#define LOGFILE_H

// The opt-in log file of the updater and the message handler that writes it.

#include <QFile>
#include <QMutex>
#include <QScopedPointer>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The opt-in log file: it exists only when this user's marker "qc3_update_log" stands in the
// temporary directory when the log is created. It is 0600 in a folder only the user may write
// ("quillcast_update_log" in the temporary directory, else one in the user's state folder).
// Records of several threads never interleave.
class LogFile {
public:
    explicit LogFile(const QString& tempPath);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The process-wide log, created on first use from QDir::tempPath().
    static LogFile& instance();

    bool enabled() const { return !m_File.isNull(); }
    QString fileName() const;
    void write(QtMsgType type, const QString& message);
    // Records written after close() are lost; the process-wide log is closed at exit.
    void close();

    static QString logDirectory(const QString& tempPath);
    static QString logFileName(const QDateTime& start);

private:
    static bool markerSet(const QString& tempPath);
    static int openLogFile(int folder, const QString& name);
    static QByteArray record(QtMsgType type, const QString& message);

    QScopedPointer<QFile> m_File;
    QString m_FileName;
    QMutex m_Mutex;
};

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

#endif
