#ifndef LOGFILE_H
#define LOGFILE_H

#include <QFile>
#include <QMutex>
#include <QScopedPointer>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The opt-in log file: it exists only when the marker "qc3_update_log" stands in the temporary
// directory when the log is created. Records of several threads never interleave.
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
    static QByteArray record(QtMsgType type, const QString& message);

    QScopedPointer<QFile> m_File;
    QMutex m_Mutex;
};

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

#endif
