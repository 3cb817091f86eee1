/*
 * Builds small Mach-O images with CodeMacho and sends them through the whole Disassemble chain, or
 * only through DisassemblerMacho::CheckHeader, to check origins, branch targets, declared lengths
 * and header failure reasons. Every image has three segments: a zero page that maps no file bytes,
 * __TEXT from file offset 0 with one code section at 0x400, and a data segment covering file bytes
 * 0x800 to 0x1000. The declared length of each image is therefore 0x1000.
 */
#include "disassemblytestsupport.h"
#include "exe/disassemblermacho.h"
#include "executablebuilders.h"

#include <gtest/gtest.h>

using namespace binpatch_test;

namespace {

// A zero page without sections, then __TEXT from file offset 0 with a code section at file
// offset 0x400 holding `code`, then a data segment.
MachoImage CodeMacho(bool is64, const Bytes& code = {})
{
    MachoImage m;
    m.is64 = is64;
    // The zero page's vmsize equals this base, so it covers every address below __TEXT.
    const std::uint64_t base = is64 ? 0x100000000ull : 0x1000;
    m.segments = {
        {is64, 0, base, 0, 0, {}},
        {is64, base, 0x1000, 0, 0x800, {{base + 0x400, 0x100, 0x400, kMachoCode}}},
        {is64, base + 0x1000, 0x1000, 0x800, 0x800, {{base + 0x1000, 0x100, 0x800, 0}}},
    };
    PutBytes(&m.contents, 0x400, code);
    return m;
}

} // namespace

TEST(DisassemblerMachoTest, TheZeroPageSetsTheBaseOnlyIn32BitFiles)
{
    struct Case {
        bool is64;
        binpatch::ExecutableType type;
        std::uint32_t origin;
    };
    // In 64-bit files, addresses are taken relative to 0x100000000, so the code at base + 0x400
    // has origin 0x400. In 32-bit files, addresses stand as they are, so the same code has origin
    // 0x1400.
    for (const Case& c : {Case{true, binpatch::EXE_MACHO_X64, 0x400}, Case{false, binpatch::EXE_MACHO_X86, 0x1400}}) {
        Bytes file = CodeMacho(c.is64, {0xE8, 0x10, 0, 0, 0}).Build();
        // These trailing bytes lie past the last segment, so they are left out of both the length
        // and the assembly.
        file.insert(file.end(), 64, 0xEE);
        const Disassembly d = Disassemble(file);
        ASSERT_EQ(d.status, 1);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.length, 0x1000u);
        EXPECT_EQ(Table(d.program->origins()), (std::vector<std::uint32_t>{c.origin}));
        // The call's displacement 0x10 counts from the next instruction, five bytes on, giving
        // origin + 5 + 0x10.
        EXPECT_EQ(Table(d.program->rel32_rvas()), (std::vector<std::uint32_t>{c.origin + 0x15}));
        EXPECT_TRUE(d.Exact(file));
    }
}

TEST(DisassemblerMachoTest, HeaderChecksFailWithTheirReasons)
{
    struct Case {
        MachoImage image;
        const char* reason;
    };
    MachoImage mixed = CodeMacho(false);
    mixed.segments[2].is64 = true;
    MachoImage mixed64 = CodeMacho(true);
    mixed64.segments[2].is64 = false;
    MachoImage tooLarge = CodeMacho(true);
    // Starting 0x400 into a 0x1000-byte segment, 0xC01 bytes end one byte past it.
    tooLarge.segments[1].sections[0].size = 0xC01;
    MachoImage dataOnly = CodeMacho(true);
    dataOnly.segments[1].sections[0].flags = 0;
    MachoImage pastEnd = CodeMacho(true);
    // At file offset 0x800 this runs to 0x1800, past the end of the 0x1000-byte file.
    pastEnd.segments[2].filesize = 0x1000;
    MachoImage tooFar = CodeMacho(false);
    // 0xFFFFF000 plus the vmsize 0x1000 wraps around in 32 bits.
    tooFar.segments[2].vmaddr = 0xFFFFF000;
    const Case cases[] = {
        {mixed, "LC_SEGMENT_64 not supported"},
        {mixed64, "LC_SEGMENT not supported"},
        {tooLarge, "section larger than segment"},
        {dataOnly, "Resource-only executables are not yet supported"},
        {pastEnd, "segment too large"},
        {tooFar, "overflow"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(c.image.Build()), c.reason);

    Bytes file = CodeMacho(true).Build();
    // 31 bytes cannot hold the 32-byte 64-bit header.
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(Bytes(file.begin(), file.begin() + 31)), "Too small");
    Bytes bad = file;
    Put32(&bad, 0, 0xCAFEBABE);
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(bad), "Unknown magic type");
    bad = file;
    Put32(&bad, 4, 12);
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(bad), "unsupported cpu type");
    bad = file;
    Put32(&bad, 12, 1);
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(bad), "Unsupported filetype in header");
    bad = file;
    Put32(&bad, 16, 4);
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(bad), "bad load command size");
    bad = file;
    // Offset 36 is the size word of the first load command after the 32-byte header; 0x2000
    // reaches past the file.
    Put32(&bad, 32 + 4, 0x2000);
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerMacho>(bad), "file to small in load commands");
}

TEST(DisassemblerMachoTest, RipRelativeLoadsAreReferencesIn64BitFilesOnly)
{
    for (bool is64 : {true, false}) {
        const Bytes file = CodeMacho(is64, {0x48, 0x8B, 0x05, 0x10, 0, 0, 0}).Build();
        const Disassembly d = Disassemble(file);
        ASSERT_EQ(d.status, 1);
        const std::uint32_t text = is64 ? 0x400 : 0x1400;
        EXPECT_EQ(Table(d.program->rel32_rvas()),
                  is64 ? std::vector<std::uint32_t>{text + 0x17} : std::vector<std::uint32_t>{});
        EXPECT_TRUE(d.Exact(file));
    }
}
