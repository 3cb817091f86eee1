/*
 * Forwards the engine's log lines to Qt's message log. Critical goes to qCritical, error and
 * warning go to qWarning, and every other level goes to qDebug. noquote keeps each text as
 * written.
 */
#include "enginelogsink.h"

#include "log.h"

#include <QDebug>
#include <QString>

namespace {

class EngineLogSink : public castlog::LogBase {
public:
    // Only the final argument, the formatted line, is printed; the other four strings are ignored.
    void Write(const std::string&, int level, const std::string&, const std::string&, const std::string&,
               const std::string& line) override
    {
        const QString text = QString::fromStdString(line);
        switch (level) {
        case castlog::LogLevel_CRITICAL:
            qCritical().noquote() << text;
            break;
        case castlog::LogLevel_ERROR:
        case castlog::LogLevel_WARNING:
            qWarning().noquote() << text;
            break;
        default:
            qDebug().noquote() << text;
            break;
        }
    }
};

} // namespace

void installEngineLogSink()
{
    // Never destroyed: engine work in pool threads may log while the process ends.
    static EngineLogSink* const sink = new EngineLogSink;
    (void)sink;
}
