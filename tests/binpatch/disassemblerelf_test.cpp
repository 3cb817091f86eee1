#include "disassemblytestsupport.h"
#include "exe/armreference.h"
#include "exe/disassemblerelf32arm.h"
#include "exe/disassemblerelf32x86.h"
#include "exe/disassemblerelf64x64.h"
#include "exe/executabledetection.h"
#include "executablebuilders.h"

#include <gtest/gtest.h>

using namespace binpatch_test;
using Elf = ElfImage;

namespace {

constexpr std::uint32_t kLoad = 1, kProgbits = 1, kNobits = 8, kRel = 9, kNote = 7, kInitArray = 14;

// One loadable segment mapping file offset x to address 0x1000 + x, and a code section at file
// offset 0x100 (address 0x1100) of 0x40 bytes holding `code`.
Elf CodeElf(bool is64, std::uint16_t machine, const Bytes& code)
{
    Elf elf;
    elf.is64 = is64;
    elf.machine = machine;
    elf.segments = {{kLoad, 0, 0x1000, 0x200, 0x200}};
    elf.sections = {{kProgbits, 0x1100, 0x100, 0x40, 0}};
    PutBytes(&elf.contents, 0x100, code);
    return elf;
}

// Writes 8-byte relocation entries (r_offset, r_info) at `offset`.
void PutRelocations(Bytes* bytes, std::uint64_t offset,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Put32(bytes, offset + 8 * i, entries[i].first);
        Put32(bytes, offset + 8 * i + 4, entries[i].second);
    }
}

} // namespace

TEST(DisassemblerElfTest, HeaderChecksFailInOrderWithTheirReasons)
{
    const Bytes good = CodeElf(false, 3, {}).Build();
    struct Case {
        std::size_t at;
        std::uint32_t value;
        int width;
        const char* reason;
    };
    const Case cases[] = {
        {0, 0x7E, 1, "No Magic Number"},
        {16, 1, 2, "Not an executable file or shared library"},
        {18, 40, 2, "Not a supported architecture"},
        {20, 2, 4, "Unknown file version"},
        {46, 20, 2, "Unexpected section header size"},
        {32, static_cast<std::uint32_t>(good.size()), 4, "Out of bounds section header table offset"},
        {48, 3, 2, "Out of bounds section header table"},
        {28, static_cast<std::uint32_t>(good.size()), 4, "Out of bounds program header table offset"},
        {44, 200, 2, "Out of bounds program header table"},
        {50, 2, 2, "Out of bounds section name string table index"},
    };
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf32X86>(good), "");
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf32X86>(Bytes(good.begin(), good.begin() + 51)), "Too small");
    for (const Case& c : cases) {
        Bytes bad = good;
        if (c.width == 1)
            bad[c.at] = static_cast<std::uint8_t>(c.value);
        else if (c.width == 2)
            Put16(&bad, c.at, c.value);
        else
            Put32(&bad, c.at, c.value);
        EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf32X86>(bad), c.reason);
    }
    Bytes bad64 = CodeElf(true, 62, {}).Build();
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf64X64>(bad64), "");
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf64X64>(Bytes(bad64.begin(), bad64.begin() + 63)), "Too small");
    Put32(&bad64, 44, 1);
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf64X64>(bad64), "Out of bounds section header table offset");
    EXPECT_EQ(HeaderFailure<binpatch::DisassemblerElf32ARM>(CodeElf(false, 40, {}).Build()), "");
}

TEST(DisassemblerElfTest, DetectionNamesTheBackEndAndTheDeclaredLength)
{
    struct Case {
        bool is64;
        std::uint16_t machine;
        binpatch::ExecutableType type;
    };
    const Case cases[] = {{false, 3, binpatch::EXE_ELF_32_X86},
                          {true, 62, binpatch::EXE_ELF_64_X64},
                          {false, 40, binpatch::EXE_ELF_32_ARM},
                          {false, 62, binpatch::EXE_UNKNOWN}};
    for (const Case& c : cases) {
        Bytes file = CodeElf(c.is64, c.machine, {}).Build();
        const std::size_t length = file.size();
        file.insert(file.end(), 100, 0xAA);
        const Disassembly d = Disassemble(file);
        EXPECT_EQ(d.type, c.type);
        if (c.type == binpatch::EXE_UNKNOWN) {
            EXPECT_EQ(d.status, 24);
            EXPECT_EQ(d.length, 0u);
            continue;
        }
        EXPECT_EQ(d.length, length);
        EXPECT_TRUE(d.Exact(file));
    }
}

TEST(DisassemblerElfTest, X86BranchForms)
{
    struct Case {
        bool is64;
        Bytes code;
        std::vector<std::uint32_t> targets;
    };
    const Case cases[] = {
        {false, {0xE8, 0, 0, 0, 0}, {0x1105}},             // a call of the next instruction
        {false, {0x0F, 0x8A, 0x10, 0, 0, 0}, {}},           // JP is not used
        {false, {0x0F, 0x84, 0x10, 0, 0, 0}, {0x1116}},
        {false, {0xE9, 0x00, 0x10, 0, 0}, {}},              // target outside every segment
        {false, {0x48, 0x8D, 0x05, 0x10, 0, 0, 0}, {}},     // RIP-relative forms are 64-bit only
        {true, {0x48, 0x8D, 0x05, 0x10, 0, 0, 0}, {0x1117}},
        {true, {0x49, 0x8B, 0x0D, 0x10, 0, 0, 0}, {0x1117}},
        {true, {0x48, 0x8D, 0x04, 0x10, 0, 0, 0}, {}},
        {true, {0xFF, 0x15, 0x10, 0, 0, 0}, {0x1116}},
    };
    for (const Case& c : cases) {
        const Bytes file = CodeElf(c.is64, c.is64 ? 62 : 3, c.code).Build();
        const Disassembly d = Disassemble(file);
        ASSERT_EQ(d.status, 1);
        EXPECT_EQ(Table(d.program->rel32_rvas()), c.targets) << int(c.code[0]) << " " << int(c.code[1]);
        EXPECT_TRUE(d.Exact(file));
    }
}

TEST(DisassemblerElfTest, RelocationsBecomeAbsoluteReferencesAndARegeneratedTable)
{
    Elf elf = CodeElf(false, 3, {0xA1, 0x30, 0x11, 0, 0});
    elf.sections.push_back({kRel, 0x1180, 0x180, 16, 8});
    // The second entry points into no PROGBITS or REL section, so it is not an abs32 location.
    PutRelocations(&elf.contents, 0x180, {{0x1101, 8}, {0x1010, 8}});
    const Bytes file = elf.Build();
    const Disassembly d = Disassemble(file);
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(Table(d.program->abs32_rvas()), (std::vector<std::uint32_t>{0x1130}));
    EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpAbs32), 1u);
    EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpMakeElfRelocs), 1u);
    EXPECT_TRUE(d.Exact(file));

    // A table that does not begin with the locations goes out as plain bytes.
    PutRelocations(&elf.contents, 0x180, {{0x1010, 8}, {0x1101, 8}});
    const Bytes raw = elf.Build();
    const Disassembly r = Disassemble(raw);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.Count(binpatch::EncodedProgram::OpMakeElfRelocs), 0u);
    EXPECT_TRUE(r.Exact(raw));
}

TEST(DisassemblerElfTest, AnAbsoluteReferenceWinsOverAnOverlappingRelativeOne)
{
    // E8 at 0x11E: its field 0x11F..0x122 overlaps the absolute reference at 0x120.
    Bytes code(0x20, 0x90);
    code.insert(code.end(), {0, 0, 0, 0, 0x90, 0x90});
    code[0x1E] = 0xE8;
    code[0x1F] = 0x10;
    Elf elf = CodeElf(false, 3, code);
    elf.sections.push_back({kRel, 0x1180, 0x180, 8, 8});
    PutRelocations(&elf.contents, 0x180, {{0x1120, 8}});
    const Bytes file = elf.Build();
    const Disassembly d = Disassemble(file);
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpAbs32), 1u);
    EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpRel32), 0u);
    EXPECT_TRUE(d.Exact(file));
}

TEST(DisassemblerElfTest, LocationsInUnsupportedSectionsAreSkippedOthersFail)
{
    // The location lies in the REL section itself, which never consumes locations; an init array
    // listed before it skips it, a note does not.
    struct Case {
        std::uint32_t overlapType;
        int status;
    };
    for (const Case& c : {Case{kInitArray, 1}, Case{kNote, 25}}) {
        Elf elf = CodeElf(false, 3, {});
        elf.sections.push_back({c.overlapType, 0x11C0, 0x1C0, 8, 0});
        elf.sections.push_back({kRel, 0x11C0, 0x1C0, 8, 8});
        PutRelocations(&elf.contents, 0x1C0, {{0x11C0, 8}});
        EXPECT_EQ(Disassemble(elf.Build()).status, c.status) << c.overlapType;
    }
}

TEST(DisassemblerElfTest, SectionsAreWalkedInHeaderOrder)
{
    Elf elf = CodeElf(false, 3, {});
    elf.sections = {{kProgbits, 0x1180, 0x180, 0x20, 0}, {kProgbits, 0x1100, 0x100, 0x40, 0}};
    const Bytes file = elf.Build();
    const Disassembly d = Disassemble(file);
    ASSERT_EQ(d.status, 1);
    ASSERT_TRUE(d.assembled);
    // The second section starts below the cursor: no gap, and the walk goes back to its offset,
    // so [0x100, 0x1A0) is given twice.
    EXPECT_EQ(d.output.size(), file.size() + 0xA0);
    EXPECT_EQ(Table(d.program->origins()), (std::vector<std::uint32_t>{0x1180, 0x1100}));
}

namespace {

// The scan's findings before trimming.
std::unique_ptr<binpatch::EncodedProgram> EncodeUntrimmed(const Bytes& file)
{
    std::unique_ptr<binpatch::LabelledProgram> program;
    if (binpatch::ParseDetectedExecutable(file.data(), file.size(), &program) != 1)
        return nullptr;
    return program->Encode();
}

std::size_t ArmOps(const binpatch::EncodedProgram& program, int type)
{
    std::size_t n = 0;
    for (std::uint32_t op : program.ops())
        n += (op >> 12) == std::uint32_t(type + 1) && op < 0x6000;
    return n;
}

} // namespace

TEST(DisassemblerElfTest, ArmBranchWordsNeedTheAlignedFlag)
{
    // An ARM BL with displacement 0 (target: its address + 8), at section offset 0 and 2.
    const std::unique_ptr<binpatch::EncodedProgram> aligned = EncodeUntrimmed(CodeElf(false, 40, {0, 0, 0, 0xEB}).Build());
    ASSERT_TRUE(aligned);
    EXPECT_EQ(ArmOps(*aligned, binpatch::ArmBranch24), 1u);
    EXPECT_EQ(Table(aligned->rel32_rvas()), (std::vector<std::uint32_t>{0x1108}));
    const std::unique_ptr<binpatch::EncodedProgram> unaligned =
        EncodeUntrimmed(CodeElf(false, 40, {0, 0, 0, 0, 0, 0xEB}).Build());
    ASSERT_TRUE(unaligned);
    EXPECT_EQ(unaligned->ops().size(), 3u);
    EXPECT_TRUE(unaligned->rel32_rvas().empty());
}

TEST(DisassemblerElfTest, ArmReferencesUsedOftenEnoughSurviveTrimmingAndAssembleExactly)
{
    // Six Thumb-2 BLs and six Thumb B<cond> to one target each; five ARM B to another.
    Bytes code;
    std::uint32_t rva = 0x1100;
    for (int i = 0; i < 6; ++i, rva += 4) {
        std::uint32_t value;
        ASSERT_TRUE(binpatch::DecompressArmOp(binpatch::ArmThumb2Branch25, 0x44F7, 0x1138 - rva, &value));
        code.insert(code.end(), {std::uint8_t(value >> 16), std::uint8_t(value >> 24), std::uint8_t(value),
                                 std::uint8_t(value >> 8)});
    }
    for (int i = 0; i < 6; ++i, rva += 2) {
        std::uint32_t value;
        ASSERT_TRUE(binpatch::DecompressArmOp(binpatch::ArmThumbConditional8, 0x10D1, 0x1100 - rva, &value));
        code.insert(code.end(), {std::uint8_t(value), std::uint8_t(value >> 8)});
    }
    for (int i = 0; i < 5; ++i, rva += 4) {
        std::uint32_t value;
        ASSERT_TRUE(binpatch::DecompressArmOp(binpatch::ArmBranch24, 0x30EA, 0x1104 - rva, &value));
        code.insert(code.end(), {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                 std::uint8_t(value >> 24)});
    }
    const Bytes file = CodeElf(false, 40, code).Build();
    const Disassembly d = Disassemble(file);
    ASSERT_EQ(d.status, 1);
    EXPECT_EQ(ArmOps(*d.program, binpatch::ArmThumb2Branch25), 6u);
    EXPECT_EQ(ArmOps(*d.program, binpatch::ArmThumbConditional8), 6u);
    EXPECT_EQ(ArmOps(*d.program, binpatch::ArmBranch24), 0u);
    EXPECT_EQ(Table(d.program->rel32_rvas()), (std::vector<std::uint32_t>{0x1100, 0x1100, 0x1138}));
    EXPECT_TRUE(d.Exact(file));
}

TEST(DisassemblerElfTest, ArmRelocationSectionWalk)
{
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // The file holds `table` at 0x180 and `otherTable` at 0x190; the assembly equals it but for
    // [0x180, replacedUpTo), which assembles as `assembled`.
    struct Case {
        const char* what;
        std::vector<Elf::Section> sections;
        Entries table, otherTable;
        std::size_t abs32, markers;
        std::size_t replacedUpTo;
        Entries assembled;
    };
    const Elf::Section data{kProgbits, 0x100, 0x100, 8, 0};
    const Elf::Section twoTables[] = {{kRel, 0x180, 0x180, 16, 8}, {kRel, 0x190, 0x190, 8, 8}};
    const Case cases[] = {
        // Locations 0x100 and 0x104 (the second from the other table); the first table's second
        // entry does not match: neither a marker nor any byte of that table is pushed.
        {"a mismatch drops the table", {data, twoTables[0], twoTables[1]},
         {{0x100, 23}, {0x108, 23}}, {{0x104, 23}}, 2, 0, 0x190, {}},
        {"every location in order regenerates it", {data, twoTables[0], twoTables[1]},
         {{0x100, 23}, {0x104, 23}}, {{0x108, 23}}, 2, 1, 0x180, {}},
        // As in the armhf C library: a relative relocation of .init_array, which is no location
        // (its section is not PROGBITS), between those of two PROGBITS sections. The walk matches
        // the first entry, stops at the second, and both are lost: the program assembles 16 bytes
        // short, and only the final diff carries them.
        {"an .init_array entry among the locations",
         {data, {kInitArray, 0x108, 0x108, 8, 0}, {kProgbits, 0x110, 0x110, 8, 0}, {kRel, 0x180, 0x180, 24, 8}},
         {{0x100, 23}, {0x108, 23}, {0x110, 23}}, {}, 2, 0, 0x190, {}},
        // As in Rust-built armhf shared objects: a thread-local NOBITS section (.tbss) has the
        // file offset of the sections after it and a size, though it holds no byte of the file.
        // The section walk skips every location inside its offset range, so those references stay
        // raw bytes, while the table walk matched them all and pushed the marker: the regenerated
        // table holds only the locations that were assembled, 8 bytes short per skipped one.
        {"a .tbss over the locations",
         {{kNobits, 0x100, 0x100, 0x10, 0}, {kProgbits, 0x108, 0x108, 0x18, 0}, {kRel, 0x180, 0x180, 24, 8}},
         {{0x108, 23}, {0x10C, 23}, {0x118, 23}}, {}, 1, 1, 0x198, {{0x118, 23}}},
    };
    // These rules are part of the program format, so the programs stay as they are.
    for (const Case& c : cases) {
        Elf elf;
        elf.machine = 40;
        elf.segments = {{kLoad, 0, 0, 0x200, 0x200}};
        elf.sections = c.sections;
        PutRelocations(&elf.contents, 0x180, c.table);
        PutRelocations(&elf.contents, 0x190, c.otherTable);
        const Bytes file = elf.Build();
        const Disassembly d = Disassemble(file);
        ASSERT_EQ(d.status, 1) << c.what;
        EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpAbs32), c.abs32) << c.what;
        EXPECT_EQ(d.Count(binpatch::EncodedProgram::OpMakeElfArmRelocs), c.markers) << c.what;
        ASSERT_TRUE(d.assembled) << c.what;
        Bytes expected(file.begin(), file.begin() + 0x180);
        expected.resize(0x180 + 8 * c.assembled.size());
        PutRelocations(&expected, 0x180, c.assembled);
        expected.insert(expected.end(), file.begin() + c.replacedUpTo, file.end());
        EXPECT_EQ(d.output, expected) << c.what;
    }
}

TEST(DisassemblerElfTest, BytesPastTheImageAreNeverRead)
{
    // The walk would push the gap up to a NOBITS section that starts past the file.
    Elf nobits = CodeElf(false, 3, {});
    nobits.sections.push_back({kNobits, 0x9000, 0x8000, 0x100, 0});
    EXPECT_EQ(Disassemble(nobits.Build()).status, 25);
    // A PROGBITS section may reach into other data of the file, but not past its end.
    Elf progbits = CodeElf(false, 3, {});
    progbits.sections.push_back({kProgbits, 0x9000, 0x1F0, 0x80, 0});
    EXPECT_EQ(Disassemble(progbits.Build()).status, 1);
    progbits.sections.back().offset = 0x8000;
    EXPECT_EQ(Disassemble(progbits.Build()).status, 25);
    // So may a relocation section, whose entries are read.
    Elf rel = CodeElf(false, 3, {});
    rel.sections.push_back({kRel, 0x9000, 0x1F8, 0x800, 8});
    EXPECT_EQ(Disassemble(rel.Build()).status, 25);
}
