/*
 * Tests the file layer: MappedFile mapping, WriteWholeFile replacement and permissions, and
 * ReplacementFile temporary files. Each test works in its own TempDir and checks results through
 * ReadFile, stat and the directory listing, so a leftover temporary file shows up as an extra
 * entry.
 */
#include "io/mappedfile.h"
#include "io/wholefile.h"
#include "testsupport.h"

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
    // A length of 0 maps the whole file, a smaller length maps just that many leading bytes, and a
    // larger one is cut to the file size, 15 here.
    for (const Case& c : {Case{0, 15}, Case{6, 6}, Case{1000, 15}}) {
        // Every hint value must give the same result.
        for (int hint : {0, 1, 2, 7}) {
            MappedFile file;
            ASSERT_TRUE(file.Open(dir.Path("f").c_str(), c.length, hint));
            ASSERT_TRUE(file.Valid());
            EXPECT_EQ(file.FileSize(), 15u);
            ASSERT_EQ(file.length(), c.expected);
            EXPECT_EQ(Bytes(file.data(), file.data() + file.length()),
                      Bytes(content.begin(), content.begin() + c.expected));
            // After Close the object reports neither validity nor a size.
            file.Close();
            EXPECT_FALSE(file.Valid());
            EXPECT_EQ(file.FileSize(), 0u);
        }
    }
}

// Released pages are read again from the file: the bytes never change.
TEST(MappedFile, ReleasedPagesReadTheSameBytes)
{
    TempDir dir;
    // Three mebibytes of pseudo-random bytes from a linear congruential generator, taking the top
    // byte of each state, so pages differ and a page read back from the wrong place would show.
    Bytes content(3 << 20);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : content) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    WriteFile(dir.Path("f"), content);
    MappedFile file;
    ASSERT_TRUE(file.Open(dir.Path("f").c_str()));
    EXPECT_EQ(Bytes(file.data(), file.data() + file.length()), content);
    file.ReleasePages();
    EXPECT_EQ(Bytes(file.data(), file.data() + file.length()), content);
    // Repeated releases must be harmless, and the last byte must still read back.
    file.ReleasePages();
    file.ReleasePages();
    EXPECT_EQ(file.data()[content.size() - 1], content.back());
}

TEST(MappedFile, EmptyMissingAndDirectoryAreInvalid)
{
    TempDir dir;
    WriteFile(dir.Path("empty"), {});
    // An empty file, a missing path and a directory all fail to open.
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
    // A newly created file is expected to get mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A null pointer with length 0 empties the file rather than failing.
    ASSERT_TRUE(binpatch::WriteWholeFile(target.c_str(), nullptr, 0));
    bool ok = false;
    // The ok flag tells an empty read apart from a failed one.
    EXPECT_TRUE(ReadFile(target, &ok).empty());
    EXPECT_TRUE(ok);
    // A single entry shows no temporary file was left behind.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out"});
}

TEST(WriteWholeFile, ReplacedFileKeepsItsPermissionsButNoSpecialBitsOrWriteForOthers)
{
    TempDir dir;
    const std::string target = dir.Path("out");
    struct Case {
        mode_t before;
        mode_t after;
    };
    // Each case keeps the owner and group bits and clears setuid, setgid, sticky and others'
    // write: 0757 becomes 0755 and 06777 becomes 0775.
    const Case cases[] = {
        {0644, 0644},  {0600, 0600},  {0755, 0755},  {0757, 0755},  {04755, 0755},
        {02755, 0755}, {01755, 0755}, {06777, 0775}, {07750, 0750},
    };
    for (const Case& c : cases) {
        WriteFile(target, ToBytes("old"));
        ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, c.before) << "the file system must keep the bits for the test to mean anything";
        ASSERT_TRUE(binpatch::WriteWholeFile(target.c_str(), "new", 3));
        EXPECT_EQ(ReadFile(target), ToBytes("new"));
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    }
}

TEST(ReplacementFile, UsesAShortHiddenTemporaryName)
{
    TempDir dir;
    // A name of the longest length a file system allows leaves no room for a suffix.
    const std::string target = dir.Path(std::string(255, 'x'));
    binpatch::ReplacementFile file;
    ASSERT_TRUE(file.Open(target.c_str()));
    ASSERT_TRUE(file.Write("data", 4));
    const std::vector<std::string> during = dir.Entries();
    ASSERT_EQ(during.size(), 1u);
    // While writing, the only entry is the temporary file, starting with ".bp" and at most 9
    // characters long, since the target does not exist yet.
    EXPECT_EQ(during[0].rfind(".bp", 0), 0u) << during[0];
    EXPECT_LE(during[0].size(), 9u) << during[0];
    ASSERT_TRUE(file.Commit());
    // Commit moves the temporary file onto the long target name.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{std::string(255, 'x')});
    EXPECT_EQ(ReadFile(target), ToBytes("data"));

    ASSERT_TRUE(binpatch::WriteWholeFile(target.c_str(), "again", 5));
    EXPECT_EQ(ReadFile(target), ToBytes("again"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{std::string(255, 'x')});
}

TEST(ReplacementFile, RemoveTemporaryFilesRemovesThoseStillOpen)
{
    TempDir dir;
    WriteFile(dir.Path("b"), ToBytes("installed"));
    binpatch::ReplacementFile a, b, committed;
    ASSERT_TRUE(committed.Open(dir.Path("c").c_str()) && committed.Write("c", 1) && committed.Commit());
    ASSERT_TRUE(a.Open(dir.Path("a").c_str()) && a.Write("a", 1));
    ASSERT_TRUE(b.Open(dir.Path("b").c_str()) && b.Write("b", 1));
    // Four entries: b, c and the temporary files of a and b.
    EXPECT_EQ(dir.Entries().size(), 4u);
    binpatch::RemoveTemporaryFiles();
    // Only the open files' temporaries go; the existing b and the committed c stay, and a never
    // appears because it was never committed.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"b", "c"}));
    // Their owners find them gone and leave the targets as they were.
    EXPECT_FALSE(b.Commit());
    EXPECT_EQ(ReadFile(dir.Path("b")), ToBytes("installed"));
    EXPECT_EQ(ReadFile(dir.Path("c")), ToBytes("c"));
}

TEST(WriteWholeFile, FailureLeavesTargetAndNoTemporaryFile)
{
    TempDir dir;
    // The target is a directory with a file in it: the rename cannot replace it.
    ASSERT_EQ(::mkdir(dir.Path("target").c_str(), 0755), 0);
    WriteFile(dir.Path("target/inside"), ToBytes("kept"));
    EXPECT_FALSE(binpatch::WriteWholeFile(dir.Path("target").c_str(), "data", 4));
    EXPECT_EQ(ReadFile(dir.Path("target/inside")), ToBytes("kept"));
    // The failed write also removed its temporary file.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target"});

    // The parent directory does not exist: nothing can be created.
    EXPECT_FALSE(binpatch::WriteWholeFile(dir.Path("missing/out").c_str(), "data", 4));
    EXPECT_FALSE(binpatch::WriteWholeFile(dir.Path("missing/empty").c_str(), nullptr, 0));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target"});
}

} // namespace
