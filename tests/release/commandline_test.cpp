/*
 * Tests the release tool's command-line layer. parseInstallCommand must split an install-command
 * option into file, name, OS list, arguments and optional flag, and must refuse, with a message, a
 * spec the updater could not run. runRelease must exit with 2 and an "error:" line for each
 * malformed invocation. The parsers for refresh and publish must fill in the default and the
 * overridden answer expiry, key path and development flag.
 */
#include "commandline.h"
#include "releasetestsupport.h"

#include <gtest/gtest.h>

namespace {

// One row of expected parsing: the option text and the file, OS list, argument string and optional
// flag it must split into. An empty string means the part is absent.
struct CommandCase {
    const char* text;
    const char* file;
    const char* osList;
    const char* arguments;
    bool optional;
};

TEST(InstallCommandOption, SplitsFileOsListArgumentsAndFlag)
{
    // OS names keep the case they were given in ("LINUX32" stays as written). Only the exact word
    // "optional" after the last colon is the flag, so "optional-looking" ends up as the arguments.
    const CommandCase cases[] = {
        {"post.sh:linux32", "post.sh", "linux32", "", false},
        {"post.sh:LINUX32", "post.sh", "LINUX32", "", false},
        {"tools/post.sh:linux32::linux64:--dir::__QC3_DIR__:optional", "tools/post.sh", "linux32::linux64",
         "--dir::__QC3_DIR__", true},
        {"post.sh:linux32:optional", "post.sh", "linux32", "", true},
        // Single colons inside the arguments stay there; only a trailing ":optional" is the flag.
        {"post.sh:linux32:--url=http://127.0.0.1:8080/x::-v", "post.sh", "linux32", "--url=http://127.0.0.1:8080/x::-v",
         false},
        {"post.sh:win32::linux32:optional-looking", "post.sh", "win32::linux32", "optional-looking", false},
    };
    for (const CommandCase& c : cases) {
        InstallCommandSpec spec;
        QString error;
        // ASSERT ends the test at the first text that fails to parse, since the field checks below
        // would otherwise read a spec that was never filled in.
        ASSERT_TRUE(parseInstallCommand(QString::fromUtf8(c.text), &spec, &error)) << c.text << ": "
                                                                                  << error.toStdString();
        EXPECT_EQ(spec.file.toStdString(), c.file) << c.text;
        // name must be the last "/"-separated segment of file: "tools/post.sh" gives "post.sh",
        // and a bare "post.sh" gives itself.
        EXPECT_EQ(spec.name.toStdString(), QString::fromUtf8(c.file).section(QLatin1Char('/'), -1).toStdString());
        EXPECT_EQ(spec.osList.toStdString(), c.osList) << c.text;
        EXPECT_EQ(spec.arguments.toStdString(), c.arguments) << c.text;
        EXPECT_EQ(spec.optional, c.optional) << c.text;
    }
}

TEST(InstallCommandOption, RefusesWhatTheUpdaterCannotRun)
{
    const char* refused[] = {
        "post.sh",                  // no OS list
        ":linux32",                 // no file
        "post.sh:",                 // empty OS list
        "post.sh:linux64",          // never run by a linux32 updater
        "post.sh:linux32::beos",    // unknown OS name
        "fix_patch_:linux32",       // its key would be read as a patch line
        "post.sh:linux32:a\tb",     // control character in the arguments
    };
    // Every text must be refused, and every refusal must come with a non-empty message.
    for (const char* text : refused) {
        InstallCommandSpec spec;
        QString error;
        EXPECT_FALSE(parseInstallCommand(QString::fromUtf8(text), &spec, &error)) << text;
        EXPECT_FALSE(error.isEmpty()) << text;
    }
}

TEST(ReleaseCommandLine, UsageErrorsExitWithTwo)
{
    // base is a complete, valid publish invocation. Most wrong cases append one bad option to it,
    // so that option alone causes the usage error.
    const QStringList base{"publish",  "--tree", "t",         "--version", "2",     "--version-text", "2.0",
                           "--client", "c",      "--updater", "u",         "--key", "k.pem"};
    // The cases cover no command, an unknown command, a missing --client, a missing --key, an
    // unknown channel, a --from naming version 2 itself, a duplicated --from version, a
    // non-numeric --from version, an expiry of 0 and of 3651 days, and refresh without a tree or
    // key or with a publish-only --version.
    const QList<QStringList> wrong = {
        {},
        {"frobnicate"},
        {"publish", "--tree", "t", "--version", "2", "--version-text", "2.0", "--updater", "u", "--key", "k.pem"},
        // The signing key is always named: no default signs with a key anyone holds.
        {"publish", "--tree", "t", "--version", "2", "--version-text", "2.0", "--client", "c", "--updater", "u"},
        base + QStringList{"--development=yes"},
        base + QStringList{"--channel", "nightly"},
        base + QStringList{"--from", "2=old"},
        base + QStringList{"--from", "1=a", "--from", "1=b"},
        base + QStringList{"--from", "x=a"},
        base + QStringList{"--postinstall", "post.sh:linux64"},
        {"publish", "--tree", "t", "--version", "0", "--version-text", "0", "--client", "c", "--updater", "u"},
        {"verify", "--tree", "t"},
        {"verify", "--tree", "t", "--version", "2", "--key", "k"},
        base + QStringList{"--expires", "0"},
        {"refresh"},
        {"refresh", "--tree", "t"},
        {"refresh", "--tree", "t", "--key", "k.pem", "--expires", "3651"},
        {"refresh", "--tree", "t", "--key", "k.pem", "--version", "2"},
    };
    for (const QStringList& arguments : wrong) {
        const RunResult run = runRelease(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString() << "\n" << run.err.toStdString();
        // Only the empty argument list is excused from carrying the tool's error prefix.
        EXPECT_TRUE(run.err.contains(QStringLiteral("qc3-release: error: ")) || arguments.isEmpty())
            << run.err.toStdString();
    }
    // --help is the one invocation here that must exit with 0.
    EXPECT_EQ(runRelease({"--help"}).exitCode, 0);
}

TEST(ReleaseCommandLine, RefreshAndTheAnswersExpiry)
{
    RefreshOptions refresh;
    QString error;
    // Without --expires the answer expiry defaults to 30 days, and without --development the key
    // is not marked as a development key.
    ASSERT_TRUE(parseRefreshArguments({"--tree", "t", "--key", "k.pem"}, &refresh, &error)) << error.toStdString();
    EXPECT_EQ(refresh.tree, "t");
    EXPECT_EQ(refresh.answerDays, 30);
    EXPECT_EQ(refresh.keyPath, "k.pem");
    EXPECT_FALSE(refresh.developmentKey);
    // The same options object is reused. The "--tree=t" form must be accepted as well as "--tree
    // t", and 3650 days is accepted here while 3651 is refused as a usage error above.
    ASSERT_TRUE(
        parseRefreshArguments({"--tree=t", "--expires", "3650", "--key", "d.pem", "--development"}, &refresh, &error));
    EXPECT_EQ(refresh.answerDays, 3650);
    EXPECT_EQ(refresh.keyPath, "d.pem");
    EXPECT_TRUE(refresh.developmentKey);

    PublishOptions publish;
    const QStringList base{"--tree",   "t", "--version", "2", "--version-text", "2.0",
                           "--client", "c", "--updater", "u", "--key",          "k.pem"};
    ASSERT_TRUE(parsePublishArguments(base, &publish, &error)) << error.toStdString();
    EXPECT_EQ(publish.answerDays, 30);
    EXPECT_FALSE(publish.developmentKey);
    // Publish honours --expires 1, the lowest value accepted, and --development, just like
    // refresh.
    ASSERT_TRUE(parsePublishArguments(base + QStringList{"--expires", "1", "--development"}, &publish, &error));
    EXPECT_EQ(publish.answerDays, 1);
    EXPECT_TRUE(publish.developmentKey);
}

} // namespace
