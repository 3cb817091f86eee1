#ifndef QC3_RELEASE_PROGRESSLINE_H
#define QC3_RELEASE_PROGRESSLINE_H

#include <QElapsedTimer>
#include <QMap>
#include <QString>

// The progress of a whole publish: jobs done of all, bytes processed, elapsed time and an
// estimate of the time left, with the running jobs and how long each has run. On a terminal one
// line is redrawn in place; otherwise a line is printed per finished job, and a line per minute
// for a job that runs long, so that a log shows it is alive.
class ProgressLine {
public:
    ProgressLine(int totalJobs, qint64 totalBytes, bool terminal);
    ~ProgressLine();

    void started(int job, const QString& label, qint64 bytes);
    void finished(int job, bool ok);
    // Called about once a second.
    void refresh();

    static QString formatBytes(qint64 bytes);
    static QString formatDuration(qint64 ms);

private:
    struct Running {
        QString label;
        qint64 bytes = 0;
        QElapsedTimer clock;
        qint64 lastToldMs = 0;
    };

    QString overall() const;

    int m_TotalJobs;
    qint64 m_TotalBytes;
    bool m_Terminal;
    int m_DoneJobs = 0;
    qint64 m_DoneBytes = 0;
    QElapsedTimer m_Clock;
    QMap<int, Running> m_Running;
};

#endif
