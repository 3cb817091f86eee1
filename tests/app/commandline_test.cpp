/*
 * Checks how CommandLine::classify sorts an argument list into a request and a problem text, and
 * that the built program answers help, version and wrong command lines with the expected exit
 * status and output. The first test walks a table of argument lists; the second starts the real
 * program once per case with its server variables pointed at a local port and its display settings
 * removed, so a case passes only if the program answers without reaching a server or opening a
 * window.
 */
#include "commandline.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Every form the client and step one use runs as before; anything else starts nothing.
TEST(CommandLine, OnlyTheFormsOfARunStartOne)
{
    const struct {
        QStringList args;
        CommandLine::Request request;
        QString problem;
    } cases[] = {
        {{"update"}, CommandLine::Run, ""},
        {{"update", "--nouser", "update_linux_x86", "2"}, CommandLine::Run, ""},
        {{"update", "--nouser", "update_linux_x86", "2", "2.0"}, CommandLine::Run, ""},
        {{"update", "--clientupdate", "client_linux_x86", "2", "#"}, CommandLine::Run, ""},
        {{"update", "--clientupdate", "client_linux_x86", "2", "#", "more"}, CommandLine::Run, ""},
        {{"update", "--clientupdate"}, CommandLine::Run, ""},
        {{"update", "--nouser", "ignored"}, CommandLine::Run, ""},
        {{"update", "client_linux_x86", "977"}, CommandLine::Run, ""},
        {{"update", "--help"}, CommandLine::Help, ""},
        {{"update", "-h"}, CommandLine::Help, ""},
        {{"update", "--version"}, CommandLine::Version, ""},
        {{"update", "--nouser", "bogus_type", "2"}, CommandLine::Invalid, "unknown client type 'bogus_type'"},
        {{"update", "bogus_type", "2"}, CommandLine::Invalid, "unknown client type 'bogus_type'"},
        {{"update", "--helpme"}, CommandLine::Invalid, "unknown option '--helpme'"},
        {{"update", "--help", "extra"}, CommandLine::Invalid, "unknown option '--help'"},
        {{"update", "-x", "a", "b"}, CommandLine::Invalid, "unknown option '-x'"},
        {{"update", "word"}, CommandLine::Invalid, "wrong number of arguments"},
        {{"update", "a", "b", "c"}, CommandLine::Invalid, "wrong number of arguments"},
    };
    // SCOPED_TRACE labels any failure with the joined arguments, so the failing row can be told
    // apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // Starts empty; the rows of accepted forms require it to stay empty, the rest require the
        // exact text.
        QString problem;
        // Extra words after a client update still give Run, while a word after --help makes it
        // Invalid with '--help' named as the unknown option.
        EXPECT_EQ(CommandLine::classify(c.args, &problem), c.request);
        EXPECT_EQ(problem, c.problem);
    }
}

// The real program: help and version on standard output with status 0, a wrong command line on
// standard error with status 2; none of them asks a server or needs a display.
TEST(CommandLine, TheProgramAnswersWithoutStartingAnything)
{
    const struct {
        QStringList args;
        int status;
        // Only prefixes are compared, and startsWith() with an empty prefix is always true, so an
        // empty entry checks nothing of that stream.
        const char* stdoutStart;
        const char* stderrStart;
    } cases[] = {
        {{"--help"}, 0, "Usage:\n", ""},
        {{"-h"}, 0, "Usage:\n", ""},
        {{"--version"}, 0, "Quillcast 3 updater 3.0.0 (build ", ""},
        {{"--nouser", "bogus_type", "2"}, 2, "", "update: unknown client type 'bogus_type'\n\nUsage:\n"},
        {{"word"}, 2, "", "update: wrong number of arguments\n\nUsage:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess update;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Anything it asked would go nowhere, and no display is there to open.
        environment.insert("QC3_VERSION_URL", "http://127.0.0.1:9/qc3-client-2");
        environment.insert("QC3_UPDATE_URL", "http://127.0.0.1:9/");
        // Without these no display platform is there to open, so a start of the window would end
        // the case badly instead of waiting.
        environment.remove("DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        update.setProcessEnvironment(environment);
        update.start(QC3_UPDATE_PROGRAM, c.args);
        // Fails the case when the program has not ended within 30 s, such as when it waits for a
        // server.
        ASSERT_TRUE(update.waitForFinished(30000));
        // A normal exit rules out a crash, so the exit code that follows is the program's own
        // status.
        EXPECT_EQ(update.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(update.exitCode(), c.status);
        EXPECT_TRUE(update.readAllStandardOutput().startsWith(c.stdoutStart));
        EXPECT_TRUE(update.readAllStandardError().startsWith(c.stderrStart));
    }
}

} // namespace
