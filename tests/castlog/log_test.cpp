/*
 * Tests castlog through sinks, which are LogBase subclasses whose Write receives each message, its
 * level, channel, identifier, time text and the fully formatted line. A sink gets messages while
 * it exists, and the tests check the padded layout of the formatted line, the indentation of
 * continuation lines, the order of delivery between sinks, filtering by threshold, the stream
 * macro and the level names. Death tests check that a critical message or a failed assertion ends
 * the process with status 1 after the sinks, the flush and the callback have run.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One Write call, with all its arguments, kept for later checks.
struct Line {
    std::string message;
    int level;
    std::string channel;
    std::string identifier;
    std::string timeText;
    std::string line;
};

class CapturingSink : public castlog::LogBase {
public:
    void Write(const std::string& message, int level, const std::string& channel, const std::string& identifier,
               const std::string& timeText, const std::string& line) override
    {
        lines.push_back({message, level, channel, identifier, timeText, line});
    }
    std::vector<Line> lines;
};

// 'd' stands for a digit, every other character for itself.
bool HasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

// Prefix layout: 26-character time, then level (8), channel (14) and identifier (3), each closed by a bar.
constexpr std::size_t kPrefixLength = 26 + 1 + 8 + 1 + 14 + 1 + 3 + 1;

TEST(CastLog, LineLayoutPadsEveryField)
{
    CapturingSink sink;
    castlog::LogMessage("diff failed", castlog::LogLevel_ERROR);
    castlog::LogMessage("chunk", castlog::LogLevel_WARNING, "lzma", 42);

    ASSERT_EQ(sink.lines.size(), 2u);
    // A zero fraction is dropped and the shorter text padded on the left with zeros.
    const std::string& time = sink.lines[0].timeText;
    // The time is either the full form with six fraction digits, or, when the fraction is zero, a
    // text ending at the dot that is padded with six leading zeros up to 26 characters.
    EXPECT_TRUE(HasShape(time, "dddd-dd-dd dd:dd:dd.dddddd") || HasShape(time, "000000dddd-dd-dd dd:dd:dd."))
        << time;
    // substr(26) drops the time; level, channel and identifier are padded with spaces to 8, 14 and
    // 3 characters.
    EXPECT_EQ(sink.lines[0].line.substr(26), "|ERROR   |              |   |diff failed");
    EXPECT_EQ(sink.lines[1].line.substr(26), "|WARNING |lzma          |42 |chunk");
    EXPECT_EQ(sink.lines[1].identifier, "42");
    EXPECT_EQ(sink.lines[0].identifier, "");
}

TEST(CastLog, ContinuationLinesAlignUnderTheMessage)
{
    CapturingSink sink;
    castlog::LogMessage("first\nsecond\nthird", castlog::LogLevel_DEBUG);

    ASSERT_EQ(sink.lines.size(), 1u);
    const std::string& line = sink.lines[0].line;
    const std::string indent(kPrefixLength, ' ');
    // Only the formatted line is indented, by 55 spaces; the message field keeps the original
    // newlines with no padding.
    EXPECT_EQ(line.substr(kPrefixLength), "first\n" + indent + "second\n" + indent + "third");
    EXPECT_EQ(sink.lines[0].message, "first\nsecond\nthird");
}

TEST(CastLog, SinksReceiveLinesInRegistrationOrderUntilDestroyed)
{
    std::vector<std::string> order;
    struct NamedSink : castlog::LogBase {
        NamedSink(std::vector<std::string>& o, std::string n) : out(o), name(std::move(n)) {}
        void Write(const std::string&, int, const std::string&, const std::string&, const std::string&,
                   const std::string&) override
        {
            out.push_back(name);
        }
        std::vector<std::string>& out;
        std::string name;
    };
    // a outlives b and c, so once they are destroyed only a receives "y".
    NamedSink a(order, "a");
    {
        NamedSink b(order, "b");
        NamedSink c(order, "c");
        castlog::LogMessage("x", castlog::LogLevel_INFO);
    }
    castlog::LogMessage("y", castlog::LogLevel_INFO);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(CastLog, ThresholdFiltersHigherLevels)
{
    CapturingSink sink;
    // Levels are ordered by severity, with lower numbers more severe, so under WARNING an ERROR
    // passes and a DEBUG message is dropped.
    castlog::SetLogThreshold(castlog::LogLevel_WARNING);
    castlog::LogMessage("kept", castlog::LogLevel_ERROR);
    castlog::LogMessage("dropped", castlog::LogLevel_DEBUG);
    // Restoring the most permissive threshold keeps this setting from affecting other tests in the
    // same process.
    castlog::SetLogThreshold(castlog::LogLevel_DEVEL);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].message, "kept");
}

TEST(CastLog, StreamLogsWhenItGoesOutOfScope)
{
    CapturingSink sink;
    // The temporary stream hands its text to the log when the full expression ends.
    CASTLOG_ERROR << "status " << 7;
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].message, "status 7");
    EXPECT_EQ(sink.lines[0].level, castlog::LogLevel_ERROR);
}

TEST(CastLog, LevelNames)
{
    // The index into this list is the level number, from 0 up to DEVEL.
    const char* names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    for (int level = 0; level <= castlog::LogLevel_DEVEL; ++level)
        EXPECT_EQ(castlog::LogLevelName(level), names[level]);
}

class StderrSink : public castlog::LogBase {
public:
    void Write(const std::string&, int, const std::string&, const std::string&, const std::string&,
               const std::string& line) override
    {
        std::fprintf(stderr, "sink:%s\n", line.c_str());
    }
    void Flush() override { std::fprintf(stderr, "flushed\n"); }
};

void reportCritical(const std::string& message, const std::string&, const std::string&, const std::string&,
                    const std::string&)
{
    std::fprintf(stderr, "callback:%s\n", message.c_str());
}

TEST(CastLogDeathTest, CriticalEndsWithStatusOneAfterSinksAndCallback)
{
    EXPECT_EXIT(
        {
            StderrSink sink;
            castlog::SetCriticalCallback(reportCritical);
            castlog::LogMessage("fatal state", castlog::LogLevel_CRITICAL);
        },
        ::testing::ExitedWithCode(1), "sink:.*\\|CRITICAL\\|.*fatal state\nflushed\ncallback:fatal state");
}

TEST(CastLogDeathTest, AssertionNamesExpressionAndPlace)
{
    EXPECT_EXIT(
        {
            StderrSink sink;
            const void* encHandle = nullptr;
            CASTLOG_ASSERT(encHandle);
        },
        ::testing::ExitedWithCode(1), "Assertion \"encHandle\" failed at .*log_test.cpp:[0-9]+; ");
}

TEST(CastLogDeathTest, CriticalAboveThresholdStillEndsTheProcess)
{
    // A threshold of -1 filters every level, yet a critical message still ends the process; the
    // empty pattern accepts any output.
    EXPECT_EXIT(
        {
            castlog::SetLogThreshold(-1);
            castlog::LogMessage("quiet", castlog::LogLevel_CRITICAL);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
