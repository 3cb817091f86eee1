#include "progressline.h"

#include "console.h"

namespace {

constexpr qint64 kAliveEveryMs = 60 * 1000;

} // namespace

ProgressLine::ProgressLine(int totalJobs, qint64 totalBytes, bool terminal)
    : m_TotalJobs(totalJobs), m_TotalBytes(totalBytes), m_Terminal(terminal)
{
    m_Clock.start();
}

ProgressLine::~ProgressLine()
{
    if (m_Terminal)
        showStatusLine(QString());
}

QString ProgressLine::formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

QString ProgressLine::formatDuration(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString ProgressLine::overall() const
{
    const qint64 elapsed = m_Clock.elapsed();
    QString left = QStringLiteral("?");
    if (m_DoneBytes > 0 && m_TotalBytes >= m_DoneBytes)
        left = formatDuration(static_cast<qint64>(double(elapsed) * double(m_TotalBytes - m_DoneBytes) / m_DoneBytes));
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
    m_Running.insert(job, running);
    refresh();
}

void ProgressLine::finished(int job, bool ok)
{
    const Running running = m_Running.take(job);
    ++m_DoneJobs;
    m_DoneBytes += running.bytes;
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
            if (ms - running.lastToldMs < kAliveEveryMs)
                continue;
            running.lastToldMs = ms;
            printProgress(QStringLiteral("%1 still working on %2 (%3), %4 so far")
                              .arg(overall(), running.label, formatBytes(running.bytes), formatDuration(ms)));
        }
        return;
    }
    QString line = overall();
    if (!m_Running.isEmpty()) {
        const Running& longest
            = *std::max_element(m_Running.cbegin(), m_Running.cend(), [](const Running& a, const Running& b) {
                  return a.clock.elapsed() < b.clock.elapsed();
              });
        line += QStringLiteral("; %1 (%2, %3)")
                    .arg(longest.label, formatBytes(longest.bytes), formatDuration(longest.clock.elapsed()));
        if (m_Running.size() > 1)
            line += QStringLiteral(" and %1 more").arg(m_Running.size() - 1);
    }
    showStatusLine(line);
}
