/*
 * Tests the binpatch command-line tool end to end: each test runs the tool through a shell inside
 * its own temporary directory and checks the exit status, the exact standard error and standard
 * output, and which files remain. Run sends both output streams to files in that directory, reads
 * them into stderrText and stdoutText, then deletes them, so that later Entries() listings show
 * only the files the test made. Usage errors must give status 2, and other failures status 1 with
 * a single line giving the reason. SignalOnceTemporaryFileExists uses ptrace to send a signal at a
 * known point, while the tool's temporary output exists.
 */
#include "ensemble/ensemblepatch.h"
#include "lzma2/lzma2block.h"
#include "lzma2/streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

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
        // Standard output is captured as well, because help, info and detect results are compared
        // against it.
        const int status = RunShell(Quote(BINPATCH_TOOL) + " " + arguments + " > " + Quote(dir.Path("stdout")) + " 2> "
                                    + Quote(errPath));
        const Bytes err = ReadFile(errPath);
        stderrText.assign(err.begin(), err.end());
        const Bytes out = ReadFile(dir.Path("stdout"));
        stdoutText.assign(out.begin(), out.end());
        // Deleting both capture files keeps them out of dir.Entries(), so checks for leftover
        // files see only what the tool itself wrote.
        std::remove(errPath.c_str());
        std::remove(dir.Path("stdout").c_str());
        return status;
    }

    // Quoted path of a name inside the test directory, ready to paste into a shell command line.
    std::string P(const std::string& name) const { return Quote(dir.Path(name)); }

    TempDir dir;
    std::string stderrText;
    std::string stdoutText;
};

TEST_F(ToolTest, HelpAndUsageErrors)
{
    EXPECT_EQ(Run("--help"), 0);
    // rfind starting at position 0 only matches at the start, so this checks that the help text
    // begins with the usage line.
    EXPECT_EQ(stdoutText.rfind("Usage: binpatch", 0), 0u) << stdoutText;
    EXPECT_EQ(Run("diff --help"), 0);

    // Each entry is a malformed command line: an unknown command, a wrong argument count, an
    // option the command does not take, a missing value, or a value that cannot be parsed;
    // 4294967296 is one more than the largest 32-bit unsigned value.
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
        "unpack --size a b",
        "unpack --size x a b",
        "unpack --size -1 a b",
        "unpack --size 4294967296 a b",
        "unpack --size 12k a b",
        "pack --size 1 a b",
        "diff --size 1 a b c",
        "gen --threads 3 a b c",
        "gen --threads 0 a b c",
        "pack --threads a b",
        "apply --threads 1 a b c",
    };
    for (const char* args : usageErrors) {
        EXPECT_EQ(Run(args), 2) << args;
        EXPECT_NE(stderrText.find("binpatch: "), std::string::npos) << args;
    }
}

TEST_F(ToolTest, FailuresGiveOneLineWithTheReason)
{
    // Plain text is not a container: unpack must fail with one exact line and create no output
    // file.
    WriteFile(dir.Path("notacontainer"), ToBytes("plain text, not a container"));
    EXPECT_EQ(Run("unpack " + P("notacontainer") + " " + P("out")), 1);
    EXPECT_EQ(stderrText, "binpatch: unpack failed: not lzma file\n");
    EXPECT_FALSE(FileExists(dir.Path("out")));

    // /usr/bin/ls serves as an existing old file, so the failure can only come from the patch,
    // here the plain text file.
    EXPECT_EQ(Run("apply-diff --header /usr/bin/ls " + P("notacontainer") + " " + P("out")), 1);
    EXPECT_EQ(stderrText, "binpatch: apply-diff failed: Corrupt patch header\n");

    // A file that cannot be read is named, with the reason, for every command that reads one.
    const std::string missing = dir.Path("missing");
    // This is the system's error text for a path that does not exist; every command must report it
    // with the path and under its own name.
    const std::string noSuchFile = "cannot read " + missing + ": No such file or directory\n";
    const std::pair<const char*, std::string> unreadable[] = {
        {"pack", "pack " + P("missing") + " " + P("out")},
        {"unpack", "unpack " + P("missing") + " " + P("out")},
        {"diff", "diff /usr/bin/ls " + P("missing") + " " + P("out")},
        {"apply-diff", "apply-diff " + P("missing") + " /usr/bin/ls " + P("out")},
        {"gen", "gen " + P("missing") + " /usr/bin/ls " + P("out")},
        {"apply", "apply /usr/bin/ls " + P("missing") + " " + P("out")},
        {"info", "info " + P("missing")},
        {"detect", "detect " + P("missing")},
        {"roundtrip", "roundtrip " + P("missing")},
    };
    for (const auto& c : unreadable) {
        EXPECT_EQ(Run(c.second), 1) << c.second;
        EXPECT_EQ(stderrText, std::string("binpatch: ") + c.first + " failed: " + noSuchFile) << c.second;
        EXPECT_FALSE(FileExists(dir.Path("out"))) << c.second;
    }
    // dir.Path("") ends in a slash, so it names the directory itself, which cannot be read as a
    // file.
    EXPECT_EQ(Run("detect " + Quote(dir.Path(""))), 1);
    EXPECT_NE(stderrText.find("Is a directory"), std::string::npos) << stderrText;
    EXPECT_EQ(Run("detect " + P("notacontainer")), 1);
    // detect still prints its verdict on standard output before it fails with status 1.
    EXPECT_EQ(stdoutText, "UNKNOWN 0\n");
    EXPECT_NE(stderrText.find("notacontainer is not an executable"), std::string::npos) << stderrText;

    // The missing file here is the old input; the reason must still fit on exactly one line.
    EXPECT_EQ(Run("diff " + P("missing") + " /usr/bin/ls " + P("out")), 1);
    EXPECT_NE(stderrText.find("missing"), std::string::npos);
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1);
}

TEST_F(ToolTest, RoundTripsARealVersionPair)
{
    // oldFile is quoted here once, while newFile stays unquoted because ReadFile also takes it as
    // a plain path.
    const std::string oldFile = Quote(BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u2");
    const std::string newFile = BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u5";
    // pack followed by unpack must give back the new file byte for byte.
    ASSERT_EQ(Run("pack " + Quote(newFile) + " " + P("xmlwf._lzma2_")), 0) << stderrText;
    ASSERT_EQ(Run("unpack " + P("xmlwf._lzma2_") + " " + P("xmlwf")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("xmlwf")) == ReadFile(newFile));
    ASSERT_EQ(Run("pack --no-preprocess " + oldFile + " " + P("old._lzma2_")), 0) << stderrText;

    // apply-diff gets --header exactly when diff was given it.
    for (const char* options : {"", "--method 0", "--method 2 --header"}) {
        const bool header = std::string(options).find("--header") != std::string::npos;
        ASSERT_EQ(Run(std::string("diff ") + options + " " + oldFile + " " + Quote(newFile) + " " + P("d")), 0) << stderrText;
        ASSERT_EQ(Run(std::string("apply-diff ") + (header ? "--header " : "") + oldFile + " " + P("d") + " " + P("new")), 0)
            << stderrText;
        EXPECT_TRUE(ReadFile(dir.Path("new")) == ReadFile(newFile)) << options;
    }

    // Empty files are valid inputs on both sides.
    WriteFile(dir.Path("empty"), {});
    // With the empty file as the old side, the patch alone has to rebuild the whole old xmlwf.
    ASSERT_EQ(Run("diff " + P("empty") + " " + oldFile + " " + P("d")), 0) << stderrText;
    ASSERT_EQ(Run("apply-diff " + P("empty") + " " + P("d") + " " + P("new")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("new")) == ReadFile(BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u2"));
}

TEST_F(ToolTest, EnsemblePatchesAreMadeAppliedAndDescribed)
{
    const std::string oldFile = Quote(BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u2");
    const std::string newFile = BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u5";
    // An ensemble patch made by gen must rebuild the new file exactly when apply uses it.
    ASSERT_EQ(Run("gen " + oldFile + " " + Quote(newFile) + " " + P("p")), 0) << stderrText;
    ASSERT_EQ(Run("apply " + oldFile + " " + P("p") + " " + P("new")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("new")) == ReadFile(newFile));

    ASSERT_EQ(Run("info " + P("p")), 0) << stderrText;
    // These element figures belong to this particular pair of test binaries.
    for (const char* line : {"elements: 1\n", "  element 0: ELF_64_X64 (5) offset 0 length 31424\n",
                             "stream 3 (ensemble correction): "})
        EXPECT_NE(stdoutText.find(line), std::string::npos) << line << stdoutText;

    // Applied to the new file instead of the old one: the status and its meaning, nothing written.
    EXPECT_EQ(Run("apply " + Quote(newFile) + " " + P("p") + " " + P("other")), 1);
    // The failure line gives both the numeric status and the library's text for it.
    EXPECT_EQ(stderrText, std::string("binpatch: apply failed: status 8: ") + binpatch::PatchStatusText(8) + "\n");
    EXPECT_FALSE(FileExists(dir.Path("other")));
    WriteFile(dir.Path("text"), ToBytes("not a patch"));
    EXPECT_EQ(Run("info " + P("text")), 1);
    EXPECT_EQ(stderrText, "binpatch: info failed: not an ensemble patch\n");
    EXPECT_EQ(Run("gen " + oldFile + " " + P("missing") + " " + P("p")), 1);
    // apply with no output argument is a usage error, so it returns 2, not 1.
    EXPECT_EQ(Run("apply " + oldFile + " " + P("p")), 2);
}

// A command that runs out of memory anywhere, on either thread, fails with status 1 and one line
// on standard error and leaves no file; it never ends by a signal. The address space is bounded
// for each command at several sizes, so that the failure falls in different steps.
TEST_F(ToolTest, RunningOutOfMemoryFailsTheCommandCleanly)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the bounds leave";
#else
    // The tool's own executable is the old file; the fixed seed makes the mutated new file the
    // same on every run.
    const Bytes old = ReadFile(BINPATCH_TOOL);
    std::mt19937 random(32);
    WriteFile(dir.Path("old"), old);
    WriteFile(dir.Path("new"), Mutate(&random, old));
    // This patch is made with no memory bound and used only as the input of the apply case.
    ASSERT_EQ(Run("gen " + P("old") + " " + P("new") + " " + P("patch")), 0) << stderrText;
    // Standard error goes into a second directory so that its capture file never appears in
    // dir.Entries().
    TempDir logs;
    const std::string errPath = Quote(logs.Path("stderr"));
    const std::pair<const char*, std::string> commands[] = {
        {"gen", "gen " + P("old") + " " + P("new") + " " + P("out")},
        {"apply", "apply " + P("old") + " " + P("patch") + " " + P("out")},
        {"pack", "pack " + P("new") + " " + P("out")},
    };
    for (const auto& command : commands) {
        int failures = 0;
        for (int mebibytes : {12, 16, 24, 32, 48, 64}) {
            SCOPED_TRACE(std::string(command.first) + " within " + std::to_string(mebibytes) + " MiB");
            // ulimit -v counts KiB, so 12 MiB becomes 12288; exec replaces the shell, so the
            // status is the tool's own.
            const int status = RunShell("ulimit -v " + std::to_string(mebibytes * 1024) + " && exec "
                                        + Quote(BINPATCH_TOOL) + " " + command.second + " 2> " + errPath);
            const Bytes err = ReadFile(logs.Path("stderr"));
            const std::string stderrText(err.begin(), err.end());
            // Any other status fails the test at once, including RunShell's -1 when a signal ended
            // the tool.
            ASSERT_TRUE(status == 0 || status == 1) << status << " " << stderrText;
            if (status == 0) {
                // On success the output is removed so that the next bound, and the listing after a
                // failure, start from the same three files.
                std::remove(dir.Path("out").c_str());
                continue;
            }
            ++failures;
            EXPECT_EQ(stderrText.rfind(std::string("binpatch: ") + command.first + " failed: ", 0), 0u) << stderrText;
            EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;
            EXPECT_EQ(stderrText.find("UNREACHABLE"), std::string::npos) << stderrText;
            // After a failure only the three prepared files may remain: no output and no temporary
            // file.
            EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"new", "old", "patch"}));
        }
        // At least one bound has to be small enough to make the command fail, or the run would
        // check nothing.
        EXPECT_GT(failures, 0) << command.first;
    }
#endif
}

// The output is written beside its name and renamed over it: an output that is one of the inputs
// would replace that input, so the command refuses before reading anything.
TEST_F(ToolTest, RefusesAnOutputThatIsAnInput)
{
    const Bytes oldBytes = ReadFile(BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u2");
    const Bytes newBytes = ReadFile(BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u5");
    WriteFile(dir.Path("old"), oldBytes);
    WriteFile(dir.Path("new"), newBytes);
    ASSERT_EQ(Run("gen " + P("old") + " " + P("new") + " " + P("patch")), 0) << stderrText;
    ASSERT_EQ(Run("diff " + P("old") + " " + P("new") + " " + P("diff")), 0) << stderrText;
    ASSERT_EQ(Run("pack " + P("new") + " " + P("container")), 0) << stderrText;
    // A symbolic link to old and a hard link to patch require the check to compare files rather
    // than names.
    ASSERT_EQ(::symlink(dir.Path("old").c_str(), dir.Path("link").c_str()), 0);
    ASSERT_EQ(::link(dir.Path("patch").c_str(), dir.Path("hardlink").c_str()), 0);
    // dir.Path("") ends in a slash, so this becomes the directory followed by "//./", a different
    // spelling of the same place.
    const std::string sameDir = dir.Path("") + "/./";
    const std::string cases[] = {
        "gen " + P("old") + " " + P("new") + " " + P("old"),
        "gen " + P("old") + " " + P("new") + " " + P("new"),
        "gen " + P("old") + " " + P("new") + " " + P("link"),
        "gen " + P("old") + " " + P("new") + " " + Quote(sameDir + "old"),
        "apply " + P("old") + " " + P("patch") + " " + P("old"),
        "apply " + P("old") + " " + P("patch") + " " + P("patch"),
        "apply " + P("old") + " " + P("patch") + " " + P("hardlink"),
        "apply " + P("link") + " " + P("patch") + " " + P("old"),
        "pack " + P("old") + " " + P("old"),
        "unpack " + P("container") + " " + P("container"),
        "diff " + P("old") + " " + P("new") + " " + P("new"),
        "apply-diff " + P("old") + " " + P("diff") + " " + P("diff"),
        "apply-diff " + P("old") + " " + P("diff") + " " + P("old"),
    };
    // Snapshots taken before the loop prove that no refused command changed any input.
    const Bytes patchBytes = ReadFile(dir.Path("patch"));
    const Bytes diffBytes = ReadFile(dir.Path("diff"));
    const Bytes containerBytes = ReadFile(dir.Path("container"));
    for (const std::string& args : cases) {
        EXPECT_EQ(Run(args), 1) << args;
        EXPECT_NE(stderrText.find(" is the input "), std::string::npos) << args << ": " << stderrText;
        EXPECT_TRUE(ReadFile(dir.Path("old")) == oldBytes) << args;
        EXPECT_TRUE(ReadFile(dir.Path("new")) == newBytes) << args;
        EXPECT_TRUE(ReadFile(dir.Path("patch")) == patchBytes) << args;
        EXPECT_TRUE(ReadFile(dir.Path("diff")) == diffBytes) << args;
        EXPECT_TRUE(ReadFile(dir.Path("container")) == containerBytes) << args;
    }
    // Another name in another place is fine, also through a link to a directory.
    EXPECT_EQ(Run("apply " + P("link") + " " + P("patch") + " " + P("result")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("result")) == newBytes);
}

// No applier can map an empty old file, so a patch for one would never apply: gen refuses it
// and says why.
TEST_F(ToolTest, GenRefusesAnEmptyOldFile)
{
    // Two separate empty files, so that one can be the old input and the other the new.
    WriteFile(dir.Path("empty"), {});
    WriteFile(dir.Path("empty2"), {});
    WriteFile(dir.Path("text"), ToBytes("some new text"));
    // Both a non-empty and an empty new file are refused, so the refusal depends only on the old
    // side.
    for (const char* newName : {"text", "empty2"}) {
        EXPECT_EQ(Run("gen " + P("empty") + " " + P(newName) + " " + P("patch")), 1) << newName;
        EXPECT_EQ(stderrText, "binpatch: gen failed: the old file is empty; no patch can be applied to an empty file\n")
            << newName;
        EXPECT_FALSE(FileExists(dir.Path("patch"))) << newName;
    }
    // A file made empty is a valid new file.
    ASSERT_EQ(Run("gen " + P("text") + " " + P("empty") + " " + P("patch")), 0) << stderrText;
    ASSERT_EQ(Run("apply " + P("text") + " " + P("patch") + " " + P("result")), 0) << stderrText;
    EXPECT_TRUE(ReadFile(dir.Path("result")).empty());
}

// info refuses an element count no file can hold, and one its stream cannot, before it decodes
// the types.
TEST_F(ToolTest, InfoRefusesElementCountsNoFileCanHold)
{
    const Bytes magic = VarUint32(binpatch::kStreamSetMagic);
    const Bytes header
        = Concat(Concat(Concat(VarUint32(binpatch::kEnsembleMagic), VarUint32(binpatch::kEnsembleVersion)),
                        Concat(VarUint32(0), VarUint32(0))),
                 VarUint32(0));
    // 2^28 elements, with 840 MB of zeros behind the count (the last chunk corrupt).
    const std::uint32_t chunks = 420;
    // Magic, one byte, a five-byte description length, three bytes, then a five-byte count; the
    // ASSERT below checks that both numbers really encode to five bytes.
    const std::size_t headLength = magic.size() + 1 + 5 + 3 + 5;
    // Repeats how HighRatioBlock sizes its block: the head is padded to the next multiple of four
    // with at least one zero, so a head of 18 would become 20, followed by the chunks.
    const std::uint32_t bodySize = static_cast<std::uint32_t>((headLength / 4 + 1) * 4 + chunks * kZeroChunkSize);
    // headLength - 5 is the head without its count, so the declared description length covers
    // everything from the count to the end of the block.
    const std::uint32_t descriptions = bodySize - static_cast<std::uint32_t>(headLength - 5);
    const Bytes head
        = Concat(Concat(Concat(Concat(magic, {4}), VarUint32(descriptions)), {0, 0, 0}), VarUint32(1u << 28));
    ASSERT_EQ(head.size(), headLength);
    // damageTail corrupts only the final chunk, so info gets a well-formed beginning and has to
    // reject the count without reading to the end.
    const CraftedBlock huge = HighRatioBlock(head, chunks, 28, true);
    ASSERT_EQ(huge.size, bodySize);
    // 2^20 elements in a stream of ten bytes.
    const Bytes shortStream = Concat(VarUint32(1u << 20), Bytes(7, 1));
    const Bytes set
        = Concat(Concat(Concat(magic, {4, static_cast<std::uint8_t>(shortStream.size()), 0, 0, 0}), shortStream), {});
    binpatch::ByteSink block;
    // The short set is compressed with the real LZMA2 writer rather than crafted by hand.
    ASSERT_TRUE(binpatch::WriteLzma2Block(set.data(), set.size(), &block));
    // Both bodies must be rejected with the same line, and no element list may reach standard
    // output.
    for (const Bytes& body : {huge.block, SinkBytes(block)}) {
        WriteFile(dir.Path("p"), Concat(header, body));
        EXPECT_EQ(Run("info " + P("p")), 1);
        EXPECT_EQ(stderrText, "binpatch: info failed: malformed element descriptions\n");
        EXPECT_EQ(stdoutText.find("elements:"), std::string::npos) << stdoutText;
    }
}

TEST_F(ToolTest, SizeOptionRefusesOtherSizes)
{
    // "twelve bytes" is 12 characters long, which is where the sizes 12, 13 and 0 below come from.
    WriteFile(dir.Path("f"), ToBytes("twelve bytes"));
    ASSERT_EQ(Run("pack " + P("f") + " " + P("c")), 0) << stderrText;
    // The container itself is the old side of this diff, so apply-diff below rebuilds f from c.
    ASSERT_EQ(Run("diff " + P("c") + " " + P("f") + " " + P("d")), 0) << stderrText;
    EXPECT_EQ(Run("unpack --size 12 " + P("c") + " " + P("out")), 0) << stderrText;
    EXPECT_EQ(Run("apply-diff --size 12 " + P("c") + " " + P("d") + " " + P("out2")), 0) << stderrText;
    // A wrong expected size fails and reports the actual size, 12.
    EXPECT_EQ(Run("unpack --size 13 " + P("c") + " " + P("new")), 1);
    EXPECT_EQ(stderrText, "binpatch: unpack failed: unexpected unpacked size 12\n");
    EXPECT_EQ(Run("apply-diff --size 0 " + P("c") + " " + P("d") + " " + P("new")), 1);
    EXPECT_EQ(stderrText, "binpatch: apply-diff failed: unexpected new size 12\n");
    EXPECT_FALSE(FileExists(dir.Path("new")));
}

// A write beyond the file-size limit fails the command (status 1) instead of ending it by
// SIGXFSZ, and leaves the old target and no temporary file.
TEST_F(ToolTest, FileSizeLimitFailsTheWriteCleanly)
{
    WriteFile(dir.Path("target"), ToBytes("old contents"));
    WriteFile(dir.Path("empty"), {});
    // Diffing the empty file against the tool binary gives a result far larger than the one-block
    // file-size limit allows.
    EXPECT_EQ(RunShell("ulimit -f 1 && exec " + Quote(BINPATCH_TOOL) + " diff --method 0 " + P("empty") + " "
                       + Quote(BINPATCH_TOOL) + " " + P("target") + " 2>/dev/null"),
              1);
    EXPECT_EQ(ReadFile(dir.Path("target")), ToBytes("old contents"));
    // Neither the finished output nor a temporary file may be left behind.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"empty", "target"}));
}

bool HasTemporaryFile(const TempDir& dir)
{
    // Names starting with ".bp" count as the tool's temporary output files.
    for (const std::string& name : dir.Entries()) {
        if (name.rfind(".bp", 0) == 0)
            return true;
    }
    return false;
}

// Runs the command under ptrace one system call at a time until its temporary file exists,
// then sends it `signal` and lets it go: the signal always arrives while the file exists, with
// no timing involved. Returns the wait status, or -1 when tracing is not allowed here.
int SignalOnceTemporaryFileExists(const std::vector<std::string>& arguments, const TempDir& dir, int signal)
{
    // execv needs writable char pointers, so the tool path and every argument are copied into
    // strings that stay alive until the exec.
    std::vector<char*> argv;
    std::string tool = BINPATCH_TOOL;
    argv.push_back(&tool[0]);
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child asks to be traced and stops itself, so the parent can set options before exec;
        // 127 means tracing was refused and 126 means exec failed.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(127);
        ::raise(SIGSTOP);
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 127 ? -1 : status;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD));
    long pass = 0;
    for (;;) {
        // Resumes until the next system call entry or exit, passing on any signal held back at the
        // previous stop.
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(pass)) != 0)
            break;
        pass = 0;
        // If the tool ends before any temporary file appears, its status is returned as it is.
        if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            return status;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            // The directory is checked at every system call stop; the signal is queued before
            // detaching, so it arrives as soon as the tool runs again.
            if (HasTemporaryFile(dir)) {
                ::kill(pid, signal);
                ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                break;
            }
        } else if (WSTOPSIG(status) != SIGTRAP) {
            pass = WSTOPSIG(status); // a signal of the command's own: deliver it
        }
    }
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(ToolTest, StoppingSignalsRemoveTheTemporaryFile)
{
    std::mt19937 random(3);
    // 300000 random bytes, packed without preprocessing, so that pack and unpack each run long
    // enough to create their temporary file.
    WriteFile(dir.Path("source"), RandomBytes(&random, 300000));
    ASSERT_EQ(Run("pack --no-preprocess " + P("source") + " " + P("container")), 0) << stderrText;
    struct Case {
        const char* command;
        int signal;
    };
    const Case cases[] = {{"unpack", SIGTERM}, {"unpack", SIGINT}, {"unpack", SIGHUP}, {"pack", SIGTERM}};
    for (const Case& c : cases) {
        const std::vector<std::string> arguments =
            std::string(c.command) == "unpack"
                ? std::vector<std::string>{"unpack", dir.Path("container"), dir.Path("target")}
                : std::vector<std::string>{"pack", "--no-preprocess", dir.Path("source"), dir.Path("target")};
        const int status = SignalOnceTemporaryFileExists(arguments, dir, c.signal);
        // GTEST_SKIP returns from the test body, so the remaining cases do not run.
        if (status == -1)
            GTEST_SKIP() << "this machine does not allow tracing a child process";
        // The tool must end by the very signal it was sent, and the directory must hold only the
        // two input files.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
            << c.command << " " << c.signal << ": status " << status;
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"container", "source"})) << c.command << " " << c.signal;
    }
}

} // namespace
