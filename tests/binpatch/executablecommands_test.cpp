/*
 * Runs the built tool through the shell against stored fixture executables and generated images,
 * then checks its exit status and output. Run sends stdout and stderr into one file in the
 * fixture's temporary directory and loads it into output, which each check reads after the call.
 */
#include "executablebuilders.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace binpatch_test;

namespace {

class ExecutableCommandsTest : public ::testing::Test {
protected:
    int Run(const std::string& arguments)
    {
        // The 2>&1 placed after the redirection puts error messages into the same file, so output
        // holds both streams.
        const int status = RunShell(Quote(BINPATCH_TOOL) + " " + arguments + " > " + Quote(dir.Path("stdout")) + " 2>&1");
        const Bytes out = ReadFile(dir.Path("stdout"));
        output.assign(out.begin(), out.end());
        return status;
    }

    TempDir dir;
    std::string output;
};

std::string Fixture(const std::string& name)
{
    // Fixture paths are quoted because they go through the shell.
    return Quote(std::string(BINPATCH_TEST_DATA) + "/executables/" + name);
}

} // namespace

TEST_F(ExecutableCommandsTest, DetectPrintsTheTypeAndLength)
{
    const std::pair<const char*, const char*> cases[] = {
        {"elf32-x86", "EXE_ELF_32_X86 13776\n"}, {"elf64-x64", "ELF_64_X64 14576\n"},
        {"elf32-arm", "ELF_32_ARM 5632\n"},      {"pe32.exe", "WIN_32_X86 45056\n"},
        {"pe64.exe", "WIN_32_X64 40960\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run("detect " + Fixture(c.first)), 0);
        EXPECT_EQ(output, c.second);
    }
    // A file of no supported type, or none at all: the reason, naming the file.
    EXPECT_EQ(Run("detect " + Fixture("sample.c")), 1);
    EXPECT_NE(output.find("UNKNOWN 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("sample.c is not an executable of a supported type\n"), std::string::npos) << output;
    EXPECT_EQ(Run("detect " + Quote(dir.Path("missing"))), 1);
    EXPECT_EQ(output, "binpatch: detect failed: cannot read " + dir.Path("missing") + ": No such file or directory\n");
}

TEST_F(ExecutableCommandsTest, RoundtripTellsExactFromDiffering)
{
    for (const char* name : {"elf32-x86", "elf64-x64", "elf32-arm", "elf32-arm-thumb", "pe32.exe", "pe64.exe"}) {
        EXPECT_EQ(Run("roundtrip " + Fixture(name)), 0) << name;
        // Using rfind from position 0 checks only for a prefix, so any text after "exact " is
        // accepted.
        EXPECT_EQ(output.rfind("exact ", 0), 0u) << output;
    }
    // Sections listed out of file order make the walk give some bytes twice.
    ElfImage elf;
    // One loadable segment covers file bytes 0 to 0x200 and holds both sections.
    elf.segments = {{1, 0, 0x1000, 0x200, 0x200}};
    // The first section starts at file offset 0x180 and the second lower, at 0x100.
    elf.sections = {{1, 0x1180, 0x180, 0x20, 0}, {1, 0x1100, 0x100, 0x40, 0}};
    WriteFile(dir.Path("elf"), elf.Build());
    EXPECT_EQ(Run("roundtrip " + Quote(dir.Path("elf"))), 1);
    EXPECT_EQ(output.rfind("differ: ", 0), 0u) << output;
    EXPECT_EQ(Run("roundtrip " + Fixture("sample.c")), 1);
    EXPECT_NE(output.find("not a supported executable"), std::string::npos) << output;
}
