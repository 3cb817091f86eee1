#include "console.h"

#include <cstdio>

namespace {

void printLine(std::FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}

} // namespace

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
    if (level <= castlog::LogLevel_ERROR)
        m_Messages.append(QString::fromStdString(message));
}

QString EngineErrors::reason(const QString& fallback) const
{
    return m_Messages.isEmpty() ? fallback : m_Messages.join(QStringLiteral(": "));
}
