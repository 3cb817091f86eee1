/*
 * Tracks the progress of a publish's jobs and reports it. started records each running job in a
 * map keyed by its job number, with its own clock. finished moves the job's bytes and run time
 * into the done totals. refresh either redraws one status line on a terminal, or prints a line
 * each minute for every job that runs long. The time left comes from estimateLeftMs, given the
 * done totals and each running job's bytes and elapsed time.
 */
#include "progressline.h"

#include "console.h"

#include <algorithm>

namespace {

// In log mode, the least time between two "still working" lines for one job.
constexpr qint64 kAliveEveryMs = 60 * 1000;

} // namespace

ProgressLine::ProgressLine(int totalJobs, qint64 totalBytes, bool terminal)
    : m_TotalJobs(totalJobs), m_TotalBytes(totalBytes), m_Terminal(terminal)
{
    m_Clock.start();
}

ProgressLine::~ProgressLine()
{
    // Shows an empty status line as the last redraw on a terminal.
    if (m_Terminal)
        showStatusLine(QString());
}

// The units are binary. For example, 1536 gives "1.5 KB" and 3145728 gives "3.0 MB"; anything
// under 1024 is shown as whole bytes.
QString ProgressLine::formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

// Drops the leftover milliseconds and never wraps into hours. For example, 125000 ms gives "2:05"
// and 3700000 ms gives "61:40".
QString ProgressLine::formatDuration(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

qint64 ProgressLine::estimateLeftMs(qint64 totalBytes, qint64 doneBytes, qint64 doneJobMs,
                                    const QList<RunningJob>& running, qint64 elapsedMs)
{
    // Stays unknown until at least one finished job has reported bytes and a nonzero run time.
    if (doneBytes <= 0 || doneJobMs <= 0)
        return -1;
    // The rate is in bytes per ms of job run time, not per ms of wall clock. Example: 400 bytes
    // done over 200 job-ms gives 2 bytes/ms. A running job of 300 bytes at 50 ms is credited
    // min(300, 100) = 100, so processed is 500. With a total of 1000 and 10000 ms elapsed, the
    // result is 10000 * 500 / 500 = 10000 ms left.
    const double perJobMs = double(doneBytes) / double(doneJobMs);
    double processed = double(doneBytes);
    for (const RunningJob& job : running)
        processed += std::min(double(job.bytes), perJobMs * double(job.ms));
    if (processed >= double(totalBytes))
        return 0;
    return static_cast<qint64>(double(elapsedMs) * (double(totalBytes) - processed) / processed);
}

// `room` leaves out the last column and the "; " separator. Example: with 80 columns and a
// 40-character `overall`, room is 37. A 50-character label does not fit with " (1.0 MB, 0:12)" and
// " and 2 more", so the details are dropped. " and 2 more" stays, because 26 >= 20. The label is
// then cut to 7 + "..." + 16 = 26 characters, which gives 79 characters in all.
QString ProgressLine::statusLine(const QString& overall, const QString& label, const QString& details, int more,
                                 int columns)
{
    const QString others = more > 0 ? QStringLiteral(" and %1 more").arg(more) : QString();
    const QString detailed = QStringLiteral(" (%1)").arg(details);
    const QString ellipsis = QStringLiteral("...");
    constexpr int kShortestLabel = 20;
    // The details go first when the line is short of room, then the count of other jobs, then the
    // middle of the label.
    const int room = columns - 1 - overall.size() - 2;
    if (label.size() + detailed.size() + others.size() <= room)
        return overall + QStringLiteral("; ") + label + detailed + others;
    // The count of other jobs is dropped when keeping it would leave the label fewer than 20
    // characters, or fewer than its own length if that is shorter.
    const QString shownOthers
        = room - others.size() >= std::min<int>(label.size(), kShortestLabel) ? others : QString();
    const int labelRoom = room - shownOthers.size();
    QString shown = label;
    if (label.size() > labelRoom) {
        // At least a few characters of each end, even when the line is then cut at its end.
        const int kept = std::max<int>(labelRoom, kShortestLabel) - ellipsis.size();
        // The head gets a third of the kept characters and the tail two thirds, so more of the
        // file name at the end survives.
        const int head = kept / 3;
        shown = label.left(head) + ellipsis + label.right(kept - head);
    }
    return overall + QStringLiteral("; ") + shown + shownOthers;
}

QString ProgressLine::timeLeft() const
{
    // Takes a snapshot of each running job's bytes and current run time for the estimate.
    QList<RunningJob> running;
    for (const Running& job : m_Running)
        running.append({job.bytes, job.clock.elapsed()});
    const qint64 leftMs = estimateLeftMs(m_TotalBytes, m_DoneBytes, m_DoneJobMs, running, m_Clock.elapsed());
    return leftMs < 0 ? QStringLiteral("?") : formatDuration(leftMs);
}

QString ProgressLine::overall() const
{
    const qint64 elapsed = m_Clock.elapsed();
    const QString left = timeLeft();
    return QStringLiteral("[%1/%2 jobs, %3 of %4, %5 elapsed, about %6 left]")
        .arg(m_DoneJobs)
        .arg(m_TotalJobs)
        .arg(formatBytes(m_DoneBytes), formatBytes(m_TotalBytes), formatDuration(elapsed), left);
}

void ProgressLine::started(int job, const QString& label, qint64 bytes)
{
    Running running;
    running.label = label;
    running.bytes = bytes;
    running.clock.start();
    // A job number that is already running replaces its entry and restarts its clock.
    m_Running.insert(job, running);
    refresh();
}

void ProgressLine::finished(int job, bool ok)
{
    // Removing the job keeps refresh from showing it again. Its bytes and time count as done
    // whether it succeeded or failed.
    const Running running = m_Running.take(job);
    ++m_DoneJobs;
    m_DoneBytes += running.bytes;
    m_DoneJobMs += running.clock.elapsed();
    if (!m_Terminal) {
        printProgress(QStringLiteral("%1 %2 (%3) %4 in %5")
                          .arg(overall(), running.label, formatBytes(running.bytes),
                               ok ? QStringLiteral("done") : QStringLiteral("failed"),
                               formatDuration(running.clock.elapsed())));
    }
    refresh();
}

void ProgressLine::refresh()
{
    if (!m_Terminal) {
        for (Running& running : m_Running) {
            const qint64 ms = running.clock.elapsed();
            // lastToldMs starts at 0, so the first "still working" line comes after a minute of
            // run time, and later ones a minute apart.
            if (ms - running.lastToldMs < kAliveEveryMs)
                continue;
            running.lastToldMs = ms;
            printProgress(QStringLiteral("%1 still working on %2 (%3), %4 so far")
                              .arg(overall(), running.label, formatBytes(running.bytes), formatDuration(ms)));
        }
        return;
    }
    // Compact: the job's name has to fit beside it.
    QString line = QStringLiteral("[%1/%2 jobs, %3/%4, %5 left]")
                       .arg(m_DoneJobs)
                       .arg(m_TotalJobs)
                       .arg(formatBytes(m_DoneBytes), formatBytes(m_TotalBytes), timeLeft());
    // Only the job that has run longest is shown by name; the others are counted in "and N more".
    if (!m_Running.isEmpty()) {
        const Running& longest
            = *std::max_element(m_Running.cbegin(), m_Running.cend(), [](const Running& a, const Running& b) {
                  return a.clock.elapsed() < b.clock.elapsed();
              });
        line = statusLine(
            line, longest.label,
            QStringLiteral("%1, %2").arg(formatBytes(longest.bytes), formatDuration(longest.clock.elapsed())),
            m_Running.size() - 1, terminalColumns());
    }
    showStatusLine(line);
}
