#ifndef QC3_RELEASE_PROGRESSLINE_H
#define QC3_RELEASE_PROGRESSLINE_H

#include <QElapsedTimer>
#include <QList>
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

    // The time left in ms, or -1 while unknown. A running job counts with the bytes it has probably
    // processed: as many as the finished jobs processed per ms of their run, at most its own.
    struct RunningJob {
        qint64 bytes = 0;
        qint64 ms = 0;
    };
    static qint64 estimateLeftMs(qint64 totalBytes, qint64 doneBytes, qint64 doneJobMs,
                                 const QList<RunningJob>& running, qint64 elapsedMs);
    // `overall`, then the job: its label shortened in the middle, so that the start (what is done)
    // and the end (the file's name) stay within `columns` - 1 columns.
    static QString statusLine(const QString& overall, const QString& label, const QString& details, int more,
                              int columns);

private:
    struct Running {
        QString label;
        qint64 bytes = 0;
        QElapsedTimer clock;
        qint64 lastToldMs = 0;
    };

    QString overall() const;
    QString timeLeft() const;

    int m_TotalJobs;
    qint64 m_TotalBytes;
    bool m_Terminal;
    int m_DoneJobs = 0;
    qint64 m_DoneBytes = 0;
    qint64 m_DoneJobMs = 0; // the run times of the finished jobs, summed
    QElapsedTimer m_Clock;
    QMap<int, Running> m_Running;
};

#endif
