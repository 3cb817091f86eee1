#include "mappedfile.h"
#include "testsupport.h"
#include "wholefile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using binpatch::MappedFile;
using namespace binpatch_test;

namespace {

TEST(MappedFile, MapsWholeOrLeadingPart)
{
    TempDir dir;
    const Bytes content = ToBytes("mapped contents");
    WriteFile(dir.Path("f"), content);
    struct Case {
        std::uint32_t length;
        std::uint32_t expected;
    };
    for (const Case& c : {Case{0, 15}, Case{6, 6}, Case{1000, 15}}) {
        for (int hint : {0, 1, 2, 7}) {
            MappedFile file;
            ASSERT_TRUE(file.Open(dir.Path("f").c_str(), c.length, hint));
            ASSERT_TRUE(file.Valid());
            EXPECT_EQ(file.FileSize(), 15u);
            ASSERT_EQ(file.length(), c.expected);
            EXPECT_EQ(Bytes(file.data(), file.data() + file.length()), Bytes(content.begin(), content.begin() + c.expected));
            file.Close();
            EXPECT_FALSE(file.Valid());
            EXPECT_EQ(file.FileSize(), 0u);
        }
    }
}

TEST(MappedFile, EmptyMissingAndDirectoryAreInvalid)
{
    TempDir dir;
    WriteFile(dir.Path("empty"), {});
    for (const std::string& path : {dir.Path("empty"), dir.Path("missing"), dir.path()}) {
        MappedFile file;
        EXPECT_FALSE(file.Open(path.c_str())) << path;
        EXPECT_FALSE(file.Valid()) << path;
    }
}

TEST(WriteWholeFile, CreatesAndReplacesFiles)
{
    TempDir dir;
    const std::string target = dir.Path("out");
    ASSERT_TRUE(binpatch::WriteWholeFile(target.c_str(), "first version", 13));
    EXPECT_EQ(ReadFile(target), ToBytes("first version"));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A replaced file keeps its permissions, except that it is never world-writable.
    ASSERT_EQ(::chmod(target.c_str(), 0757), 0);
    ASSERT_TRUE(binpatch::WriteWholeFile(target.c_str(), "2nd", 3));
    EXPECT_EQ(ReadFile(target), ToBytes("2nd"));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ASSERT_TRUE(binpatch::WriteWholeFile(target.c_str(), nullptr, 0));
    bool ok = false;
    EXPECT_TRUE(ReadFile(target, &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out"});
}

TEST(WriteWholeFile, FailureLeavesTargetAndNoTemporaryFile)
{
    TempDir dir;
    // The target is a directory with a file in it: the rename cannot replace it.
    ASSERT_EQ(::mkdir(dir.Path("target").c_str(), 0755), 0);
    WriteFile(dir.Path("target/inside"), ToBytes("kept"));
    EXPECT_FALSE(binpatch::WriteWholeFile(dir.Path("target").c_str(), "data", 4));
    EXPECT_EQ(ReadFile(dir.Path("target/inside")), ToBytes("kept"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target"});

    // The parent directory does not exist: nothing can be created.
    EXPECT_FALSE(binpatch::WriteWholeFile(dir.Path("missing/out").c_str(), "data", 4));
    EXPECT_FALSE(binpatch::WriteWholeFile(dir.Path("missing/empty").c_str(), nullptr, 0));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target"});
}

TEST(WriteWholeFile, FailedWritePartWayKeepsTheOldFile)
{
    // A file size limit of 1 KiB stops the write of the temporary file part way; with SIGXFSZ
    // ignored, write() fails instead of ending the process.
    TempDir dir;
    const std::string target = dir.Path("out");
    WriteFile(target, ToBytes("old contents"));
    WriteFile(dir.Path("empty"), {});
    const std::string command = "trap '' XFSZ; ulimit -f 1 && exec " + Quote(BINPATCH_TOOL) + " diff --method 0 "
        + Quote(dir.Path("empty")) + " " + Quote(BINPATCH_TOOL) + " " + Quote(target) + " 2>/dev/null";
    EXPECT_EQ(RunShell(command), 1);
    EXPECT_EQ(ReadFile(target), ToBytes("old contents"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"empty", "out"}));
}

} // namespace
