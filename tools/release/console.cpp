/*
 * Writes the tool's messages, keeping an optional status line at the bottom of a terminal's
 * standard error. Every print takes one mutex, clears the status line, writes its own line, then
 * redraws the stored status text so that it stays last. showStatusLine replaces that stored text.
 * EngineErrors keeps error-level log messages from the thread that created it.
 */
#include "console.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Serialises every write to both streams and guards s_StatusLine, so lines from job threads never
// interleave with a redraw.
QMutex s_OutputMutex;
QByteArray s_StatusLine;

constexpr char kClearLine[] = "\r\033[K";

void printLine(std::FILE* stream, const QString& text)
{
    QMutexLocker locker(&s_OutputMutex);
    // The status line has no newline, so it must be erased before a printed line or that line
    // would start after it.
    if (!s_StatusLine.isEmpty())
        std::fputs(kClearLine, stderr);
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
    if (!s_StatusLine.isEmpty()) {
        std::fputs(s_StatusLine.constData(), stderr);
        std::fflush(stderr);
    }
}

} // namespace

bool standardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

int terminalColumns()
{
    struct winsize size { };
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void showStatusLine(const QString& text)
{
    QMutexLocker locker(&s_OutputMutex);
    // One column short of the width, so that the terminal never wraps the line.
    s_StatusLine = text.left(std::max(10, terminalColumns() - 1)).toLocal8Bit();
    std::fputs(kClearLine, stderr);
    std::fputs(s_StatusLine.constData(), stderr);
    std::fflush(stderr);
}

void printProgress(const QString& text)
{
    printLine(stderr, QStringLiteral("qc3-release: ") + text);
}

void printWarning(const QString& text)
{
    printLine(stderr, QStringLiteral("qc3-release: warning: ") + text);
}

void printError(const QString& text)
{
    printLine(stderr, QStringLiteral("qc3-release: error: ") + text);
}

void printResult(const QString& text)
{
    printLine(stdout, text);
}

void EngineErrors::Write(const std::string& message, int level, const std::string&, const std::string&,
                         const std::string&, const std::string&)
{
    // Only levels at or below error are kept, and only from the creating thread.
    if (level <= castlog::LogLevel_ERROR && std::this_thread::get_id() == m_Thread)
        m_Messages.append(QString::fromStdString(message));
}

QString EngineErrors::reason(const QString& fallback) const
{
    // Messages are joined outermost first, for example "open failed: no such file".
    return m_Messages.isEmpty() ? fallback : m_Messages.join(QStringLiteral(": "));
}
