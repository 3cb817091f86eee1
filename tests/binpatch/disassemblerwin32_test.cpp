/*
 * Builds small PE images with RelocatedPe and checks the Win32 disassemblers three ways.
 * CheckHeader alone gives the header failure reasons. DetectDisassembler plus Disassemble gives
 * the failures found while reading the relocation table. The full Disassemble chain checks
 * references, markers and exact reassembly. Each image has .text at file offset 0x400 and .reloc
 * at 0x600, which holds one block naming one absolute address.
 */
#include "disassemblytestsupport.h"
#include "exe/disassemblerwin32x64.h"
#include "exe/disassemblerwin32x86.h"
#include "exe/executabledetection.h"
#include "executablebuilders.h"

#include <gtest/gtest.h>

using namespace binpatch_test;

namespace {

// The COFF file header follows the 4-byte PE signature and is 20 bytes long, so the optional
// header starts 24 bytes in.
constexpr std::size_t kPe = 0x80, kOptional = kPe + 24;

// .text at file offset 0x400 (RVA 0x1000) with one absolute address at RVA 0x1010 that the
// relocation table in .reloc (file offset 0x600, RVA 0x2000) names, and `code` at RVA 0x1100.
PeImage RelocatedPe(bool pe32plus, const Bytes& code = {})
{
    PeImage pe;
    pe.pe32plus = pe32plus;
    pe.imageBase = pe32plus ? 0x140000000ull : 0x400000;
    pe.sizeOfImage = 0x3000;
    pe.relocRva = 0x2000;
    pe.relocSize = 12;
    pe.sections = {{".text", 0x200, 0x1000, 0x200, 0x400}, {".reloc", 12, 0x2000, 0x200, 0x600}};
    pe.contents.resize(0x800);
    Put64(&pe.contents, 0x410, pe.imageBase + 0x1500);
    PutBytes(&pe.contents, 0x500, code);
    // The block covers page RVA 0x1000 and is 12 bytes long: an 8-byte block header, the entry at
    // 0x608, and a zero entry at 0x60A.
    Put32(&pe.contents, 0x600, 0x1000);
    Put32(&pe.contents, 0x604, 12);
    // Per the PE format, the top four bits of the entry are the relocation type and the low twelve
    // bits are the offset 0x010 into the page.
    Put16(&pe.contents, 0x608, (pe32plus ? 0xA000 : 0x3000) | 0x010);
    return pe;
}

std::string DisassemblyFailure(const Bytes& file)
{
    std::unique_ptr<binpatch::Disassembler> d = binpatch::DetectDisassembler(file.data(), file.size());
    if (!d)
        return "not detected";
    binpatch::LabelledProgram program(d->Kind());
    if (d->Disassemble(&program))
        return "";
    return d->failure_reason() ? d->failure_reason() : "failed";
}

} // namespace

TEST(DisassemblerWin32Test, HeaderChecksFailWithTheirReasons)
{
    const Bytes good = RelocatedPe(false).Build();
    struct Case {
        std::size_t at;
        std::uint32_t value;
        int width;
        const char* reason;
    };
    // SizeOfOptionalHeader sits at kPe + 20. In PE32, data directories start 96 bytes into the
    // optional header, so entry 5, the base relocation directory, sits at kOptional + 136, and its
    // size sits four bytes later. A header size of 136 leaves that entry out. kOptional + 224 is
    // the first byte of the first section name.
    const Case cases[] = {
        {1, 'X', 1, "Not MZ"},
        {60, 0, 4, "Bad offset to PE header"},
        {60, static_cast<std::uint32_t>(good.size()) - 24, 4, "Bad offset to PE header"},
        {60, 0x44, 4, "Misaligned PE header"},
        {kPe + 1, 'F', 1, "no PE signature"},
        {kPe + 20, 0xFFFF, 2, "optional header past end of file"},
        {kPe + 20, 1, 2, "optional header no magic"},
        {kOptional, 0x107, 2, "unrecognized magic"},
        {kPe + 20, 90, 2, "optional header too short"},
        {kOptional + 96 + 8 * 5 + 4, 0x3001, 4, "malformed data directory"},
        {kPe + 20, 96 + 8 * 5, 2, "malformed data directory"},
        {kOptional + 224, 'x', 1, "Resource-only executables are not yet supported"},
        {kPe + 6, 60, 2, "section table outside image"},
    };
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerWin32X86>(good), "");
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerWin32X86>(Bytes(good.begin(), good.begin() + 63)), "Too small");
    for (const Case& c : cases) {
        Bytes bad = good;
        if (c.width == 1)
            bad[c.at] = static_cast<std::uint8_t>(c.value);
        else if (c.width == 2)
            Put16(&bad, c.at, c.value);
        else
            Put32(&bad, c.at, c.value);
        EXPECT_EQ(HeaderFailure<binpatch::DisassemblerWin32X86>(bad), c.reason) << c.at;
    }
}

TEST(DisassemblerWin32Test, EachBackEndTakesItsOwnBitness)
{
    const Bytes pe32 = RelocatedPe(false).Build();
    const Bytes pe64 = RelocatedPe(true).Build();
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerWin32X86>(pe64),
              "64 bit executables are not supported by this disassembler");
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerWin32X64>(pe64), "");
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerWin32X64>(pe32),
              "32 bit executables are not supported by this disassembler");
}

TEST(DisassemblerWin32Test, RelocationsAreRegeneratedAndRoundTripExactly)
{
    struct Case {
        bool pe32plus;
        binpatch::ExecutableType type;
        std::uint32_t marker;
    };
    // The counted marker op differs by bitness; it appears once, next to the single OpAbs32 that
    // the relocation yields.
    for (const Case& c : {Case{false, binpatch::EXE_WIN_32_X86, 5}, Case{true, binpatch::EXE_WIN_32_X64, 8}}) {
        const Bytes file = RelocatedPe(c.pe32plus).Build();
        const Disassembly d = Disassemble(file);
        ASSERT_EQ(d.status, 1);
        EXPECT_EQ(d.type, c.type);
        // The length ends with .reloc's raw data: 0x600 + 0x200.
        EXPECT_EQ(d.length, 0x800u);
        EXPECT_EQ(Table(d.program->abs32_rvas()), (std::vector<std::uint32_t>{0x1500}));
        EXPECT_EQ(d.Count(c.marker), 1u);
        EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpAbs32), 1u);
        EXPECT_EQ(d.program->image_base(), c.pe32plus ? 0x140000000ull : 0x400000u);
        EXPECT_TRUE(d.Exact(file));
    }
}

TEST(DisassemblerWin32Test, RelocationTableErrorsFailTheDisassembly)
{
    struct Case {
        std::size_t at;
        std::uint32_t value;
        int width;
        const char* reason;
    };
    // Block sizes 10 and 4 are rejected. Type 1 is unknown, and so is type 10 in a PE32 file. A
    // 0x1000-byte block exceeds its 12-byte directory, and a directory RVA of 0x5000 lies past the
    // 0x3000 image.
    const Case cases[] = {
        {0x604, 10, 4, "unreasonable relocs block"},
        {0x604, 4, 4, "unreasonable relocs block"},
        {0x608, 0x1010, 2, "unknown type of reloc"},
        {0x608, 0xA010, 2, "unknown type of reloc"},
        {0x604, 0x1000, 4, ".relocs block outside image"},
        {kOptional + 96 + 8 * 5, 0x5000, 4, ".relocs outside image"},
    };
    for (const Case& c : cases) {
        Bytes bad = RelocatedPe(false).Build();
        if (c.width == 2)
            Put16(&bad, c.at, c.value);
        else
            Put32(&bad, c.at, c.value);
        EXPECT_EQ(DisassemblyFailure(bad), c.reason) << c.at;
        // The same failures stop EncodeExecutable with status 25.
        EXPECT_EQ(Disassemble(bad).status, 25);
    }
}

TEST(DisassemblerWin32Test, BranchTargetsMustLieInTextRipRelativeOnlyInTheImage)
{
    struct Case {
        bool pe32plus;
        Bytes code;
        std::vector<std::uint32_t> targets;
    };
    // The code sits at RVA 0x1100. A call's target is therefore 0x1105 plus its displacement, and
    // a load's target is 0x1107 plus its displacement. So 0x11FF lies in .text (0x1000 to 0x1200),
    // 0x1800 does not, 0x2000 is the start of .reloc, and 0x5000 is past the image.
    const Case cases[] = {
        {false, {0xE8, 0xFA, 0x00, 0, 0}, {0x11FF}},            // inside .text
        {false, {0xE8, 0xFB, 0x06, 0, 0}, {}},                 // 0x1800: in the image, not in .text
        {true, {0x48, 0x8B, 0x05, 0xF9, 0x0E, 0, 0}, {0x2000}}, // RIP-relative into .reloc
        {true, {0x48, 0x8B, 0x05, 0xF9, 0x3E, 0, 0}, {}},       // past the size of image
        {false, {0x48, 0x8B, 0x05, 0xF9, 0x0E, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        const Bytes file = RelocatedPe(c.pe32plus, c.code).Build();
        const Disassembly d = Disassemble(file);
        ASSERT_EQ(d.status, 1);
        EXPECT_EQ(Table(d.program->rel32_rvas()), c.targets) << int(c.code[2]);
        EXPECT_TRUE(d.Exact(file));
    }
}
