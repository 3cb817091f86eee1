/*
 * Tests for EncodedProgram, the program form of an executable: building one from origins, copies,
 * references and labels, assembling it back to bytes, and moving it through linear stream sets.
 * Label tables are defined first and closed by EndLabels, which fills any slot left unassigned.
 * Ops are then appended in output order, and a relocation marker makes assembly emit a PE or ELF
 * table at that point listing every absolute reference in the program. ReadEncodedProgram rebuilds
 * a program from nine streams, and assembly fails unless every table is fully consumed. The ARM
 * tests check that CompressArmOp and DecompressArmOp invert each other.
 */
#include "exe/armreference.h"
#include "exe/encodedprogram.h"
#include "exe/executabletype.h"
#include "exe/programtransform.h"
#include "lzma2/streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using binpatch::ByteSink;
using binpatch::EncodedProgram;
using namespace binpatch_test;

namespace {

// Copies a Uint32Vector into a std::vector so that EXPECT_EQ can compare it with a literal and
// print both sides.
std::vector<std::uint32_t> Table(const binpatch::Uint32Vector& v)
{
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

// Assembles into a fresh sink and reports success through `ok`. It returns whatever was written
// even when assembly fails, so callers that only check `ok` ignore the bytes.
Bytes Assemble(EncodedProgram* program, bool* ok)
{
    ByteSink out;
    *ok = program->AssembleTo(&out);
    return SinkBytes(out);
}

// The linear form of a set with the given streams.
Bytes LinearSet(const std::vector<Bytes>& streams)
{
    // Layout: the set magic, the stream count, each stream's length in order, then the stream
    // contents back to back. EXPECT_TRUE is used because ASSERT cannot appear in a function that
    // returns a value.
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarUint32(binpatch::kStreamSetMagic)
                && sink.WriteVarUint32(static_cast<std::uint32_t>(streams.size())));
    for (const Bytes& s : streams)
        EXPECT_TRUE(sink.WriteVarUint32(static_cast<std::uint32_t>(s.size())));
    for (const Bytes& s : streams)
        EXPECT_TRUE(sink.Append(s.data(), s.size()));
    return SinkBytes(sink);
}

std::vector<Bytes> EmptyProgramStreams()
{
    // The nine streams of a program with nothing in it. Streams 1, 2, 4 and 6 hold the ops, the
    // copied bytes, the rel32 indices and the rel32 rvas, as the assembly test below fills them.
    // The reader accepts exactly this shape: a byte in stream 8 or a missing ninth stream makes it
    // fail.
    return {{0, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {}};
}

} // namespace

TEST(EncodedProgramTest, ConsecutiveCopiesMergeIntoOneOperation)
{
    EncodedProgram p;
    ASSERT_TRUE(p.AddOrigin(0x1000));
    ASSERT_TRUE(p.AddCopy(1, "a"));
    // A lone one-byte copy is recorded as op 2 and needs no entry in the copy counts.
    EXPECT_EQ(Table(p.ops()), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_TRUE(p.copy_counts().empty());
    ASSERT_TRUE(p.AddCopy(3, "bcd"));
    // The second copy rewrites the previous op to 1 and records one count covering both copies: 1
    // + 3 = 4 bytes.
    EXPECT_EQ(Table(p.ops()), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(Table(p.copy_counts()), (std::vector<std::uint32_t>{4}));
    ASSERT_TRUE(p.AddRel32(0));
    ASSERT_TRUE(p.AddCopy(2, "ef"));
    ASSERT_TRUE(p.AddCopy(1, "g"));
    // AddRel32 appends op 3, which ends the merge; the next two copies merge again into one op 1
    // with a count of 2 + 1 = 3.
    EXPECT_EQ(Table(p.ops()), (std::vector<std::uint32_t>{0, 1, 3, 1}));
    EXPECT_EQ(Table(p.copy_counts()), (std::vector<std::uint32_t>{4, 3}));
    // Copied bytes go into one stream however the copies are grouped into ops.
    EXPECT_EQ(SourceBytes(p.copy_bytes()), ToBytes("abcdefg"));
}

TEST(EncodedProgramTest, EndLabelsFillsUnassignedSlotsWithThePreviousOne)
{
    EncodedProgram p;
    ASSERT_TRUE(p.DefineRel32Label(5, 0x4321));
    // Defining slot 5 first grows the table to six slots, and the five undefined slots hold
    // 0xFFFFFFFF until EndLabels runs.
    EXPECT_EQ(Table(p.rel32_rvas()),
              (std::vector<std::uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x4321}));
    ASSERT_TRUE(p.DefineAbs32Label(0, 10));
    ASSERT_TRUE(p.DefineAbs32Label(2, 30));
    p.EndLabels();
    // Slots 0 to 4 have no assigned slot before them and become 0. In the abs32 table, slot 1
    // takes the 10 of slot 0.
    EXPECT_EQ(Table(p.rel32_rvas()), (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0x4321}));
    EXPECT_EQ(Table(p.abs32_rvas()), (std::vector<std::uint32_t>{10, 10, 30}));
}

TEST(EncodedProgramTest, PeRelocationTableFollowsTheRecordingOrder)
{
    struct Case {
        std::vector<std::uint32_t> locations;
        Bytes table;
    };
    // In each table, a block is a four-byte page, a four-byte block size, two-byte entries with
    // the type in the top nibble and the page offset below it, and padding to a multiple of four.
    // Two entries give 8 + 4 = 12 bytes, and one entry plus two bytes of padding also gives 12.
    const Case cases[] = {
        {{0x1000, 0x1004, 0x2008},
         {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0x00, 0x30, 0x04, 0x30, 0x00, 0x20, 0, 0, 12, 0, 0, 0, 0x08, 0x30, 0, 0}},
        // The last location recorded stays last, so page 0x1000 gets a second block.
        {{0x2008, 0x1004, 0x1000}, {0x00, 0x10, 0, 0, 12,   0,    0, 0, 0x04, 0x30, 0, 0, 0x00, 0x20, 0, 0, 12, 0, 0, 0,
                                    0x08, 0x30, 0, 0, 0x00, 0x10, 0, 0, 12,   0,    0, 0, 0x00, 0x30, 0, 0}},
    };
    for (const Case& c : cases) {
        EncodedProgram p;
        // An abs32 reference assembles to the image base plus the label rva: 0x400000 + 0x1234 =
        // 0x401234, written as 34 12 40 00.
        p.set_image_base(0x400000);
        ASSERT_TRUE(p.DefineAbs32Label(0, 0x1234));
        p.EndLabels();
        // The marker comes before every reference, yet the table it produces lists the references
        // recorded after it.
        ASSERT_TRUE(p.AddPeMakeRelocs(binpatch::EXE_WIN_32_X86));
        for (std::uint32_t location : c.locations)
            ASSERT_TRUE(p.AddOrigin(location) && p.AddAbs32(0));
        bool ok;
        const Bytes out = Assemble(&p, &ok);
        ASSERT_TRUE(ok);
        Bytes expected = c.table;
        // The table is followed by one four-byte value per reference, in recording order.
        for (std::size_t i = 0; i < c.locations.size(); ++i)
            expected.insert(expected.end(), {0x34, 0x12, 0x40, 0x00});
        EXPECT_EQ(out, expected);
    }
}

TEST(EncodedProgramTest, RelocationTablesAreRegeneratedWhereTheMarkerStands)
{
    // PE32+ entries are of type 10; ELF entries are (location, type) pairs.
    EncodedProgram pe;
    ASSERT_TRUE(pe.DefineAbs32Label(0, 0x10));
    ASSERT_TRUE(pe.AddCopy(2, "hd") && pe.AddPeMakeRelocs(binpatch::EXE_WIN_32_X64) && pe.AddOrigin(0x3008)
                && pe.AddAbs32(0));
    bool ok;
    // Output order follows the ops: the copied "hd", then the table at the marker (page 0x3000,
    // size 12, one entry 0xA008 plus padding), then the reference value 0x10.
    EXPECT_EQ(Assemble(&pe, &ok), (Bytes{'h', 'd', 0, 0x30, 0, 0, 12, 0, 0, 0, 0x08, 0xA0, 0, 0, 0x10, 0, 0, 0}));
    EXPECT_TRUE(ok);

    EncodedProgram elf;
    ASSERT_TRUE(elf.DefineAbs32Label(0, 0x20));
    ASSERT_TRUE(elf.AddCopy(1, "x") && elf.AddElfArmMakeRelocs() && elf.AddOrigin(0x500) && elf.AddAbs32(0));
    // An ELF entry is the four-byte location 0x500 followed by the four-byte type 23, placed
    // between the copied byte and the reference value.
    EXPECT_EQ(Assemble(&elf, &ok), (Bytes{'x', 0, 5, 0, 0, 23, 0, 0, 0, 0x20, 0, 0, 0}));
    EXPECT_TRUE(ok);

    // References before and after the marker all have entries, ordered but for the last one.
    EncodedProgram spread;
    ASSERT_TRUE(spread.DefineAbs32Label(0, 0x20));
    ASSERT_TRUE(spread.AddOrigin(0x10) && spread.AddAbs32(0) && spread.AddElfMakeRelocs() && spread.AddOrigin(0x600)
                && spread.AddAbs32(0) && spread.AddOrigin(0x500) && spread.AddAbs32(0));
    // The value of the reference at 0x10 comes before the table, yet that reference is still in
    // the table. The entries run 0x10, 0x600, 0x500 because 0x500, recorded last, stays last. The
    // two values after the marker follow the table.
    EXPECT_EQ(Assemble(&spread, &ok), (Bytes{0x20, 0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0,    0, 0, 6, 0,    0, 8, 0,
                                             0,    0, 0, 5, 0,    0, 8, 0, 0, 0, 0x20, 0, 0, 0, 0x20, 0, 0, 0}));
    EXPECT_TRUE(ok);
}

TEST(EncodedProgramTest, TwoTablesOfOneFamilyFailToAssemble)
{
    using Add = bool (*)(EncodedProgram*);
    // Each lambda adds one relocation marker. PE markers form one family whichever machine they
    // name, and the two ELF markers form another.
    const Add pe5 = [](EncodedProgram* p) { return p->AddPeMakeRelocs(binpatch::EXE_WIN_32_X86); };
    const Add pe8 = [](EncodedProgram* p) { return p->AddPeMakeRelocs(binpatch::EXE_WIN_32_X64); };
    const Add elf6 = [](EncodedProgram* p) { return p->AddElfMakeRelocs(); };
    const Add elf7 = [](EncodedProgram* p) { return p->AddElfArmMakeRelocs(); };
    // Adding a second marker of the same family is accepted; only assembly fails, including when
    // the same marker is added twice.
    const std::pair<Add, Add> failing[] = {{pe5, pe8}, {elf6, elf7}, {pe5, pe5}, {elf7, elf7}};
    for (const auto& pair : failing) {
        EncodedProgram p;
        ASSERT_TRUE(pair.first(&p) && pair.second(&p));
        bool ok;
        Assemble(&p, &ok);
        EXPECT_FALSE(ok);
    }
    EncodedProgram both;
    // One marker from each family may share a program.
    ASSERT_TRUE(pe5(&both) && elf6(&both));
    bool ok;
    Assemble(&both, &ok);
    EXPECT_TRUE(ok);
}

TEST(EncodedProgramTest, StreamsRoundTripAndReadingChecksEveryStream)
{
    EncodedProgram p;
    // Only the low 32 bits of the image base survive the linear form, so this base reads back as
    // 0x00401000.
    p.set_image_base(0x1234567800401000ull);
    // Labels are defined out of order: the abs32 table still comes back indexed by slot, giving
    // {0x3000, 0x2000}.
    ASSERT_TRUE(p.DefineAbs32Label(1, 0x2000) && p.DefineAbs32Label(0, 0x3000));
    // Rel32 slot 1 is never defined, so EndLabels copies slot 0's 0x100 into it.
    ASSERT_TRUE(p.DefineRel32Label(0, 0x100) && p.DefineRel32Label(2, 0x80));
    p.EndLabels();
    ASSERT_TRUE(p.AddOrigin(0x1000) && p.AddCopy(3, "abc") && p.AddRel32(2) && p.AddAbs32(1) && p.AddCopy(1, "z")
                && p.AddRel32Arm(0x10D5, 0));
    ByteSink linear;
    ASSERT_TRUE(binpatch::WriteEncodedProgram(p, &linear));
    EncodedProgram read;
    ASSERT_TRUE(binpatch::ReadEncodedProgram(linear.Buffer(), linear.Length(), &read));
    EXPECT_EQ(read.image_base(), 0x00401000u);
    EXPECT_EQ(Table(read.ops()), Table(p.ops()));
    EXPECT_EQ(Table(read.abs32_rvas()), (std::vector<std::uint32_t>{0x3000, 0x2000}));
    EXPECT_EQ(Table(read.rel32_rvas()), (std::vector<std::uint32_t>{0x100, 0x100, 0x80}));
    EXPECT_EQ(Table(read.copy_counts()), Table(p.copy_counts()));
    EXPECT_EQ(SourceBytes(read.copy_bytes()), ToBytes("abcz"));
    bool ok1, ok2;
    // The program that was read must assemble to the same bytes as the one that was built.
    EXPECT_EQ(Assemble(&read, &ok1), Assemble(&p, &ok2));
    EXPECT_TRUE(ok1 && ok2);

    std::vector<Bytes> streams = EmptyProgramStreams();
    EncodedProgram empty;
    Bytes set = LinearSet(streams);
    EXPECT_TRUE(binpatch::ReadEncodedProgram(set.data(), set.size(), &empty));
    streams[8] = {0x00};
    set = LinearSet(streams);
    // A single byte in stream 8, which an empty program leaves empty, makes reading fail.
    EXPECT_FALSE(binpatch::ReadEncodedProgram(set.data(), set.size(), &empty));
    streams = EmptyProgramStreams();
    streams.pop_back();
    set = LinearSet(streams);
    EXPECT_FALSE(binpatch::ReadEncodedProgram(set.data(), set.size(), &empty));
    // A count larger than the stream could hold is refused before anything is reserved.
    streams = EmptyProgramStreams();
    // Stream 1 holds the ops; this varint is a count far above what its few bytes could list.
    streams[1] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    set = LinearSet(streams);
    EXPECT_FALSE(binpatch::ReadEncodedProgram(set.data(), set.size(), &empty));
}

// The set of programs written at once, sized first, is the set nested program by program, for
// no program, one and several, with stream lengths of one and of several varint bytes, after
// bytes already in the sink.
TEST(EncodedProgramTest, ProgramSetWrittenAtOnceIsTheNestedSet)
{
    // Builds a program with `references` rel32 and abs32 labels, and before each reference pair a
    // run of `copies` bytes of 0x5A. The abs32 indices run backwards. A program with no references
    // copies nothing at all.
    auto program = [](std::uint32_t copies, std::uint32_t references) {
        auto p = std::make_unique<EncodedProgram>();
        p->set_image_base(0x400000);
        for (std::uint32_t i = 0; i < references; ++i) {
            EXPECT_TRUE(p->DefineRel32Label(i, 0x1000 + 0x4000 * i) && p->DefineAbs32Label(i, 0x100000 * i));
        }
        p->EndLabels();
        EXPECT_TRUE(p->AddOrigin(0x1000));
        const Bytes bytes(copies, 0x5A);
        for (std::uint32_t i = 0; i < references; ++i) {
            EXPECT_TRUE(p->AddCopy(copies, bytes.data()) && p->AddRel32(i) && p->AddAbs32(references - 1 - i));
        }
        return p;
    };
    const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> cases
        = {{}, {{0, 0}}, {{3, 2}}, {{200, 70}, {0, 0}, {1, 300}}, {{17000, 9}}};
    for (const auto& shapes : cases) {
        std::vector<std::unique_ptr<EncodedProgram>> programs;
        binpatch::ByteSinkSet nested;
        for (const auto& shape : shapes) {
            programs.push_back(program(shape.first, shape.second));
            binpatch::ByteSinkSet own;
            // Each program is written into its own set and then nested into the outer set,
            // building the expected bytes one program at a time.
            ASSERT_TRUE(programs.back()->WriteTo(&own) && nested.WriteSet(&own));
        }
        ByteSink expected;
        // The leading "x" checks that the set is appended after what a sink already holds rather
        // than written at its start.
        ASSERT_TRUE(expected.Append("x", 1) && nested.CopyTo(&expected));
        ByteSink atOnce;
        ASSERT_TRUE(atOnce.Append("x", 1) && binpatch::WriteEncodedProgramSet(programs, &atOnce));
        EXPECT_EQ(SinkBytes(atOnce), SinkBytes(expected)) << shapes.size() << " programs";
        // The sink's capacity must equal its final length, or the initial capacity if that is
        // larger: the set is sized once and the sink never grows with slack.
        EXPECT_EQ(atOnce.Capacity(), std::max(atOnce.Length(), ByteSink::kInitialCapacity));
    }
}

TEST(EncodedProgramTest, AssemblyMustConsumeEveryTable)
{
    struct Case {
        Bytes ops, copyBytes, rel32Ix, rel32Rvas;
        bool ok;
    };
    // Each stream begins with its count, so {1, 2} is one op of value 2 (a one-byte copy) and {1,
    // 'a'} is one copied byte. The ops value 0x1000 is written as the varint bytes 0x80 0x20.
    const Case cases[] = {
        {{1, 2}, {1, 'a'}, {0}, {0}, true},
        {{1, 2}, {2, 'a', 'b'}, {0}, {0}, false}, // a copy byte left unused
        {{1, 2}, {0}, {0}, {0}, false}, // a copy byte missing
        {{1, 3}, {0}, {1, 0}, {0}, false}, // index outside the rvas table
        {{1, 3}, {0}, {1, 0}, {1, 8}, true},
        {{0}, {0}, {1, 0}, {1, 8}, false}, // a rel32 index left unused
        {{1, 9}, {0}, {0}, {0}, false}, // unknown op
        {{1, 0x80, 0x20}, {0}, {1, 0}, {1, 8}, true}, // ARM op 0x1000
        {{1, 0x80, 0xC0, 0x01}, {0}, {1, 0}, {1, 8}, false}, // 0x6000 is no ARM op
    };
    for (const Case& c : cases) {
        std::vector<Bytes> streams = EmptyProgramStreams();
        streams[1] = c.ops;
        streams[2] = c.copyBytes;
        streams[4] = c.rel32Ix;
        streams[6] = c.rel32Rvas;
        const Bytes set = LinearSet(streams);
        EncodedProgram p;
        // Reading succeeds in every case; each fault shows up only when the program is assembled.
        ASSERT_TRUE(binpatch::ReadEncodedProgram(set.data(), set.size(), &p));
        bool ok;
        Assemble(&p, &ok);
        EXPECT_EQ(ok, c.ok) << int(c.ops.size());
    }
}

TEST(ArmReferenceTest, ThumbConditionalBranchVector)
{
    std::uint16_t op;
    std::int32_t target;
    // 0xD5FE branches to its own rva + 4, so the label offset is 0. The top four bits of the op
    // are the type plus one, as the next test checks.
    ASSERT_TRUE(binpatch::CompressArmOp(binpatch::ArmThumbConditional8, 0xD5FE, 0x8000, &op, &target));
    EXPECT_EQ(op, 0x10D5);
    EXPECT_EQ(target, 0);
    std::uint32_t value;
    ASSERT_TRUE(binpatch::DecompressArmOp(binpatch::ArmThumbConditional8, 0x10D5, 0, &value));
    EXPECT_EQ(value, 0xD5FEu);
    // Type 5 is outside the known ARM types, so both directions fail.
    EXPECT_FALSE(binpatch::CompressArmOp(5, 0, 0, &op, &target));
    EXPECT_FALSE(binpatch::DecompressArmOp(5, 0x6000, 0, &value));
}

TEST(ArmReferenceTest, DecompressInvertsCompressForEveryType)
{
    struct Form {
        int type;
        std::uint32_t fixed, variable;
    };
    const Form forms[] = {
        {binpatch::ArmThumbConditional8, 0x0000, 0xFFFF},
        {binpatch::ArmThumbBranch11, 0x0000, 0xFFFF},
        {binpatch::ArmBranch24, 0x00000000, 0xFFFFFFFF},
        {binpatch::ArmThumb2Branch25, 0xF0000000, 0x07FFFFFF},
        {binpatch::ArmThumb2Conditional21, 0xF0008000, 0x07FF2FFF},
    };
    // The fixed seed makes every run draw the same 20000 values per form, so a failure can be
    // repeated.
    std::mt19937 random(9);
    for (const Form& form : forms) {
        for (int i = 0; i < 20000; ++i) {
            // The fixed bits are always set and the random bits are masked to the instruction's
            // variable fields, so every value is a valid encoding of its type.
            const std::uint32_t value = form.fixed | (random() & form.variable);
            // Clearing bit 0 keeps every rva halfword-aligned, as Thumb code is.
            const std::uint32_t rva = random() & ~1u;
            std::uint16_t op;
            std::int32_t target;
            ASSERT_TRUE(binpatch::CompressArmOp(form.type, value, rva, &op, &target));
            EXPECT_EQ(op >> 12, form.type + 1);
            std::uint32_t back;
            ASSERT_TRUE(binpatch::DecompressArmOp(form.type, op, target, &back));
            ASSERT_EQ(back, value) << form.type << " " << std::hex << value << " rva " << rva;
        }
    }
}

TEST(ArmReferenceTest, Thumb2InstructionsAreAssembledFirstHalfwordFirst)
{
    // BL to the instruction itself + 4: halfwords F000 F800, bytes 00 F0 00 F8.
    std::uint16_t op;
    std::int32_t target;
    ASSERT_TRUE(binpatch::CompressArmOp(binpatch::ArmThumb2Branch25, 0xF000F800, 0x100, &op, &target));
    EXPECT_EQ(target, 4);
    EncodedProgram p;
    // The label at 0x104 is the origin 0x100 plus the target offset 4 that compression returned.
    ASSERT_TRUE(p.DefineRel32Label(0, 0x104) && p.AddOrigin(0x100) && p.AddRel32Arm(op, 0));
    bool ok;
    // Each halfword is written little-endian, the first halfword first.
    EXPECT_EQ(Assemble(&p, &ok), (Bytes{0x00, 0xF0, 0x00, 0xF8}));
    EXPECT_TRUE(ok);
}
