#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace binpatch_test;

namespace {

class ToolTest : public ::testing::Test {
protected:
    // Runs the command with the given arguments; keeps its standard error in `stderrText`.
    int Run(const std::string& arguments)
    {
        const std::string errPath = dir.Path("stderr");
        const int status = RunShell(Quote(BINPATCH_TOOL) + " " + arguments + " > " + Quote(dir.Path("stdout")) + " 2> "
                                    + Quote(errPath));
        const Bytes err = ReadFile(errPath);
        stderrText.assign(err.begin(), err.end());
        const Bytes out = ReadFile(dir.Path("stdout"));
        stdoutText.assign(out.begin(), out.end());
        std::remove(errPath.c_str());
        std::remove(dir.Path("stdout").c_str());
        return status;
    }

    std::string P(const std::string& name) const { return Quote(dir.Path(name)); }

    TempDir dir;
    std::string stderrText;
    std::string stdoutText;
};

TEST_F(ToolTest, HelpAndUsageErrors)
{
    EXPECT_EQ(Run("--help"), 0);
    EXPECT_EQ(stdoutText.rfind("Usage: binpatch", 0), 0u) << stdoutText;
    EXPECT_EQ(Run("diff --help"), 0);

    const char* usageErrors[] = {
        "",
        "frobnicate a b",
        "pack onlyone",
        "unpack a b c",
        "diff --method 3 a b c",
        "diff --method",
        "diff a b",
        "apply-diff --method 1 a b c",
        "pack --header a b",
        "unpack --no-preprocess a b",
    };
    for (const char* args : usageErrors) {
        EXPECT_EQ(Run(args), 2) << args;
        EXPECT_NE(stderrText.find("binpatch: "), std::string::npos) << args;
    }
}

TEST_F(ToolTest, FailuresGiveOneLineWithTheReason)
{
    WriteFile(dir.Path("notacontainer"), ToBytes("plain text, not a container"));
    EXPECT_EQ(Run("unpack " + P("notacontainer") + " " + P("out")), 1);
    EXPECT_EQ(stderrText, "binpatch: unpack failed: not lzma file\n");
    EXPECT_FALSE(FileExists(dir.Path("out")));

    EXPECT_EQ(Run("apply-diff --header /usr/bin/ls " + P("notacontainer") + " " + P("out")), 1);
    EXPECT_EQ(stderrText, "binpatch: apply-diff failed: Corrupt patch header\n");

    EXPECT_EQ(Run("pack " + P("missing") + " " + P("out")), 1);
    EXPECT_EQ(stderrText, "binpatch: pack failed: could not open file\n");

    EXPECT_EQ(Run("diff " + P("missing") + " /usr/bin/ls " + P("out")), 1);
    EXPECT_NE(stderrText.find("missing"), std::string::npos);
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1);
}

TEST_F(ToolTest, RoundTripsRealExecutables)
{
    ASSERT_EQ(Run("pack /usr/bin/ls " + P("ls._lzma2_")), 0) << stderrText;
    ASSERT_EQ(Run("unpack " + P("ls._lzma2_") + " " + P("ls")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("ls")) == ReadFile("/usr/bin/ls"));
    ASSERT_EQ(Run("pack --no-preprocess /usr/bin/cmp " + P("cmp._lzma2_")), 0) << stderrText;

    for (const char* options : {"", "--method 0", "--method 2 --header"}) {
        const bool header = std::string(options).find("--header") != std::string::npos;
        ASSERT_EQ(Run(std::string("diff ") + options + " /usr/bin/sha256sum /usr/bin/sha512sum " + P("d")), 0) << stderrText;
        ASSERT_EQ(Run(std::string("apply-diff ") + (header ? "--header " : "") + "/usr/bin/sha256sum " + P("d") + " " + P("new")), 0)
            << stderrText;
        EXPECT_TRUE(ReadFile(dir.Path("new")) == ReadFile("/usr/bin/sha512sum")) << options;
    }

    // Empty files are valid inputs on both sides.
    WriteFile(dir.Path("empty"), {});
    ASSERT_EQ(Run("diff " + P("empty") + " /usr/bin/cmp " + P("d")), 0) << stderrText;
    ASSERT_EQ(Run("apply-diff " + P("empty") + " " + P("d") + " " + P("new")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("new")) == ReadFile("/usr/bin/cmp"));
}

} // namespace
