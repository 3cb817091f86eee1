#ifndef CASTLOG_LOG_H
#define CASTLOG_LOG_H

#include <cstdint>
#include <sstream>
#include <string>

namespace castlog {

enum LogLevel : int {
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVELOP = 5,
    LogLevel_DEVEL = LogLevel_DEVELOP,
};

enum LogTimeBase { LogTime_UTC, LogTime_Local };

// 0: date, time and microseconds; 1: date and time to the second.
enum LogTimeFormat { LogTimeFormat_Microseconds = 0, LogTimeFormat_Seconds = 1 };

using CriticalCallback = void (*)(const std::string& message, const std::string& channel,
                                  const std::string& identifier, const std::string& timeText,
                                  const std::string& line);

// A sink: every formatted line goes to every registered sink, in registration order.
// Constructing a sink registers it, destroying it unregisters it.
class LogBase {
public:
    LogBase();
    virtual ~LogBase();
    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    // Called right after a CRITICAL line was written, before the process ends.
    virtual void Flush() {}
    virtual void Write(const std::string& message, int level, const std::string& channel,
                       const std::string& identifier, const std::string& timeText,
                       const std::string& line) = 0;

private:
    friend struct SinkList;
    LogBase* m_Prev = nullptr;
    LogBase* m_Next = nullptr;
};

void LogMessage(const std::string& message, int level, const std::string& channel = std::string(),
                std::uint64_t identifier = 0);

const std::string& LogLevelName(int level);

void SetLogThreshold(int level);
void SetLogTimeBase(LogTimeBase base);
void SetLogTimeFormat(LogTimeFormat format);
void SetCriticalCallback(CriticalCallback callback);

// Collects a message with stream insertion and logs it when it goes out of scope.
class LogStream {
public:
    explicit LogStream(int level, std::string channel = std::string(), std::uint64_t identifier = 0);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <typename T>
    LogStream& operator<<(const T& value)
    {
        m_Text << value;
        return *this;
    }

private:
    int m_Level;
    std::string m_Channel;
    std::uint64_t m_Identifier;
    std::ostringstream m_Text;
};

[[noreturn]] void AssertionFailed(const char* expression, const char* file, int line);

} // namespace castlog

#define CASTLOG_ERROR castlog::LogStream(castlog::LogLevel_ERROR)
#define CASTLOG_WARNING castlog::LogStream(castlog::LogLevel_WARNING)
#define CASTLOG_DEBUG castlog::LogStream(castlog::LogLevel_DEBUG)
#define CASTLOG_INFO castlog::LogStream(castlog::LogLevel_INFO)

// Engine assertions stay on in release builds: a broken invariant must end the process.
#define CASTLOG_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : castlog::AssertionFailed(#expr, __FILE__, __LINE__))

#endif
