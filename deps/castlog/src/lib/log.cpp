/*
 * Builds log lines and hands them to every registered sink. Each sink links itself into one
 * process-wide intrusive list when constructed; the list is guarded by a recursive mutex.
 * LogMessage filters by threshold and builds a "time|level|channel|id|" prefix. It indents
 * continuation lines under that prefix and passes each sink both the parts and the finished line.
 * A CRITICAL message flushes each sink, calls the optional callback and ends the process.
 * Threshold, time settings and callback are atomics, so any thread may change them between
 * messages.
 */
#include "log.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <array>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace castlog {

// The links live in each LogBase, so adding or removing a sink allocates nothing and cannot fail.
struct SinkList {
    std::recursive_mutex mutex;
    // Recursive so that a sink may itself log.
    LogBase* head = nullptr;
    LogBase* tail = nullptr;
    std::size_t count = 0;

    void append(LogBase* sink)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        sink->m_Prev = tail;
        sink->m_Next = nullptr;
        (tail ? tail->m_Next : head) = sink;
        tail = sink;
        ++count;
    }

    // Rewrites the neighbours' links, or head and tail when the sink sits at an end; the sink must
    // be in this list.
    void remove(LogBase* sink)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        (sink->m_Prev ? sink->m_Prev->m_Next : head) = sink->m_Next;
        (sink->m_Next ? sink->m_Next->m_Prev : tail) = sink->m_Prev;
        sink->m_Prev = sink->m_Next = nullptr;
        --count;
    }

    void writeAll(const std::string& message, int level, const std::string& channel, const std::string& identifier,
                  const std::string& timeText, const std::string& line)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The mutex is held across all writes, so one line reaches every sink before the next line
        // starts.
        for (LogBase* sink = head; sink; sink = sink->m_Next) {
            sink->Write(message, level, channel, identifier, timeText, line);
            if (level == LogLevel_CRITICAL)
                sink->Flush();
        }
    }
};

namespace {

// A function-local static is built on first use, so sinks constructed during static initialisation
// still find a list.
SinkList& sinks()
{
    static SinkList list;
    return list;
}

// Lower numbers are more severe, and the default of DEVEL (5) lets every level through.
std::atomic<int> s_Threshold{LogLevel_DEVEL};
std::atomic<LogTimeBase> s_TimeBase{LogTime_UTC};
std::atomic<LogTimeFormat> s_TimeFormat{LogTimeFormat_Microseconds};
std::atomic<CriticalCallback> s_CriticalCallback{nullptr};

std::string timeText()
{
    namespace pt = boost::posix_time;
    pt::ptime now = pt::microsec_clock::universal_time();
    if (s_TimeBase == LogTime_Local)
        now = boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(now);
    // Truncation subtracts only the fraction: 12:00:03.250000 minus (3.25 s − 3 s) gives 12:00:03.
    if (s_TimeFormat == LogTimeFormat_Seconds)
        now -= now.time_of_day() - pt::seconds(now.time_of_day().total_seconds());

    std::string text = pt::to_iso_extended_string(now);
    // Index 10 is the 'T' between date and time in the ISO extended form; it becomes a space.
    text[10] = ' ';
    // to_iso_extended_string drops a zero fraction; keep the dot so the field shape stays recognisable.
    if (text.size() == 19)
        text += '.';
    // Widens the text to at least 26 characters, so a seconds-only stamp keeps the column width of
    // a microsecond one.
    return (boost::format("%026s") % text).str();
}

// After each newline, indent spaces are added, so "a\nb" with a 40-character prefix puts "b" under
// "a".
std::string alignContinuationLines(const std::string& message, std::size_t indent)
{
    std::string body;
    body.reserve(message.size());
    const std::string padding(indent, ' ');
    for (char c : message) {
        body += c;
        if (c == '\n')
            body += padding;
    }
    return body;
}

} // namespace

LogBase::LogBase()
{
    sinks().append(this);
}

LogBase::~LogBase()
{
    sinks().remove(this);
}

const std::string& LogLevelName(int level)
{
    // Array positions equal level values 0 to 5.
    static const std::array<std::string, LogLevel_DEVEL + 1> names = {
        "CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    static const std::string unknown = "UNKNOWN";
    if (level < 0 || level > LogLevel_DEVEL)
        return unknown;
    return names[static_cast<std::size_t>(level)];
}

void LogMessage(const std::string& message, int level, const std::string& channel, std::uint64_t identifier)
{
    // Logged when level ≤ threshold: with threshold 2 (WARNING), CRITICAL, ERROR and WARNING pass.
    if (s_Threshold >= level) {
        // Identifier 0 means none and leaves the field empty.
        const std::string idText = identifier != 0 ? std::to_string(identifier) : std::string();
        const std::string time = timeText();
        const std::string prefix =
            (boost::format("%s|%-8s|%-14s|%-3s|") % time % LogLevelName(level) % channel % idText).str();
        const std::string line = prefix + alignContinuationLines(message, prefix.size());

        if (!line.empty())
            sinks().writeAll(message, level, channel, idText, time, line);
        if (level == LogLevel_CRITICAL) {
            if (CriticalCallback callback = s_CriticalCallback)
                callback(message, channel, idText, time, line);
        }
    }
    // Outside the threshold test, so a CRITICAL message ends the process even when nothing was
    // written.
    if (level == LogLevel_CRITICAL) {
        // Other threads may still be running and logging; static destructors run by exit() would
        // tear their state down under them. Sinks flush each line, so only stdio is left.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

void SetLogThreshold(int level)
{
    s_Threshold = level;
}

void SetLogTimeBase(LogTimeBase base)
{
    s_TimeBase = base;
}

void SetLogTimeFormat(LogTimeFormat format)
{
    s_TimeFormat = format;
}

void SetCriticalCallback(CriticalCallback callback)
{
    s_CriticalCallback = callback;
}

LogStream::LogStream(int level, std::string channel, std::uint64_t identifier)
    : m_Level(level), m_Channel(std::move(channel)), m_Identifier(identifier)
{
}

LogStream::~LogStream()
{
    // A destructor must not throw: a line that cannot be made for want of memory is lost, but a
    // critical one still ends the process.
    try {
        // Building the text or the line may throw, for example bad_alloc.
        LogMessage(m_Text.str(), m_Level, m_Channel, m_Identifier);
    } catch (...) {
        if (m_Level == LogLevel_CRITICAL) {
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
}

void AssertionFailed(const char* expression, const char* file, int line)
{
    // Sent at CRITICAL, so LogMessage ends the process before returning.
    LogMessage((boost::format("Assertion \"%s\" failed at %s:%d; ") % expression % file % line).str(),
               LogLevel_CRITICAL);
    std::abort(); // not reached: a CRITICAL message ends the process
}

} // namespace castlog
