/*
 * Tests for applying and generating ensemble patches. A patch is a header of five varints (magic,
 * version, old checksum, target checksum, final input size) followed by an LZMA2 block holding a
 * four-stream set: element descriptions, then corrections of the predicted parameters, of the
 * transformed elements, and of the final input. The applier transforms each described element of
 * the old file into an encoded program, corrects the parameters and programs with diffs, and
 * assembles the programs after the old file. A last diff then turns that reassembly into the new
 * file, whose checksum must match. The helpers build such patches by hand, so each status code and
 * bound can be reached by its smallest patch. Later tests check generated patches for exact round
 * trips, size, determinism across threads and cores, multi-architecture files and a downloaded
 * corpus.
 */
#include "container/container.h"
#include "diff/diff.h"
#include "ensemble/ensemblepatch.h"
#include "exe/executabletype.h"
#include "executablebuilders.h"
#include "io/checksum.h"
#include "io/secondthread.h"
#include "lzma2/lzma2block.h"
#include "lzma2/streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <iostream>
#include <sched.h>
#include <string.h>
#include <thread>

using binpatch::ByteSink;
using namespace binpatch_test;

namespace {

Bytes Fixture(const std::string& name)
{
    // Reads a fixture file relative to the BINPATCH_TEST_DATA directory.
    return ReadFile(std::string(BINPATCH_TEST_DATA) + "/" + name);
}

std::uint32_t Crc(const Bytes& bytes)
{
    // The checksum the header carries for the old and new files.
    return binpatch::Checksum32(bytes.data(), bytes.size());
}

Bytes Values(const std::vector<std::uint32_t>& values)
{
    Bytes bytes;
    // Concatenates the varint encodings of the values, the form every count and field in a patch
    // takes.
    for (std::uint32_t v : values)
        bytes = Concat(bytes, VarUint32(v));
    return bytes;
}

// The linear form of a set of exactly these streams.
Bytes LinearSet(const std::vector<Bytes>& streams)
{
    // Builds the same layout as a set writer from plain varints: magic, count, each length, then
    // the contents.
    Bytes set = Values({binpatch::kStreamSetMagic, static_cast<std::uint32_t>(streams.size())});
    for (const Bytes& s : streams)
        set = Concat(set, VarUint32(static_cast<std::uint32_t>(s.size())));
    for (const Bytes& s : streams)
        set = Concat(set, s);
    return set;
}

// The linear form of a ten-stream set, as every writer of the engine makes it.
Bytes TenStreams(std::vector<Bytes> streams)
{
    // Pads the list with empty streams up to kMaxStreams; a longer list would be cut to that size.
    streams.resize(binpatch::kMaxStreams);
    return LinearSet(streams);
}

// The ten-stream set that nests one inner set per element, as the applier builds it, with
// `trailing` in its last stream.
Bytes NestedSets(const std::vector<std::vector<Bytes>>& inners, const Bytes& trailing = {})
{
    // Each inner list becomes one set of its own, nested into the outer set by WriteSet. The
    // trailing bytes go into the outer set's last stream, where nested sets do not go.
    binpatch::ByteSinkSet outer;
    for (const std::vector<Bytes>& streams : inners) {
        binpatch::ByteSinkSet inner;
        for (std::size_t i = 0; i < streams.size(); ++i)
            EXPECT_TRUE(inner.stream(i)->Append(streams[i].data(), streams[i].size()));
        EXPECT_TRUE(outer.WriteSet(&inner));
    }
    EXPECT_TRUE(outer.stream(binpatch::kMaxStreams - 1)->Append(trailing.data(), trailing.size()));
    ByteSink linear;
    EXPECT_TRUE(outer.CopyTo(&linear));
    return SinkBytes(linear);
}

Bytes Block(const Bytes& data)
{
    ByteSink sink;
    // Compresses the data into an LZMA2 block, the form of a patch body.
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
    return SinkBytes(sink);
}

Bytes PlainDiff(const Bytes& from, const Bytes& to)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::GenerateDiff(SourceOf(from), SourceOf(to), &sink, false, binpatch::DiffMethod_Plain));
    return SinkBytes(sink);
}

// The transformed set the applier makes of these elements of `file`.
Bytes TransformedSet(const Bytes& file, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& elements)
{
    binpatch::ByteSinkSet transformed;
    for (const auto& element : elements) {
        binpatch::PatcherX86_32 patcher(file.data(), static_cast<std::uint32_t>(file.size()));
        const Bytes description = Values({element.first, element.second});
        binpatch::ByteSource source = SourceOf(description);
        EXPECT_EQ(patcher.ReadParameters(&source), binpatch::Patch_Ok);
        binpatch::ByteSourceSet parameters;
        std::unique_ptr<binpatch::EncodedProgram> program;
        EXPECT_EQ(patcher.TransformElement(&parameters, &program), binpatch::Patch_Ok);
        binpatch::ByteSinkSet output;
        EXPECT_TRUE(program && program->WriteTo(&output));
        EXPECT_TRUE(transformed.WriteSet(&output));
    }
    ByteSink linear;
    EXPECT_TRUE(transformed.CopyTo(&linear));
    return SinkBytes(linear);
}

Bytes Header(std::uint32_t source, std::uint32_t target, std::uint32_t finalInput = 0)
{
    // Five varints: magic, version, old checksum, target checksum and final input size, which
    // defaults to 0.
    return Values({binpatch::kEnsembleMagic, binpatch::kEnsembleVersion, source, target, finalInput});
}

// A patch with zero elements: the final diff turns the old file alone into the new one.
Bytes ZeroElementPatch(const Bytes& old, const Bytes& target)
{
    const Bytes empty = TenStreams({});
    return Concat(Header(Crc(old), Crc(target)),
                  Block(LinearSet({{0}, PlainDiff(empty, empty), PlainDiff(empty, empty), PlainDiff(old, target)})));
}

// A patch whose one element is the whole old executable and turns into the whole new one,
// with the corrections computed plainly (no label matching).
Bytes WholeFilePatch(const Bytes& old, const Bytes& target)
{
    const Bytes predicted = TenStreams({{0}});
    // Both programs are taken from one element covering the whole file, so the elements correction
    // is a diff of old programs to new programs.
    const Bytes oldSet = TransformedSet(old, {{0, static_cast<std::uint32_t>(old.size())}});
    const Bytes newSet = TransformedSet(target, {{0, static_cast<std::uint32_t>(target.size())}});
    // The reassembly is the old file followed by the assembled new element. Assembling the whole
    // new file gives the final input size target.size().
    const Bytes reassembly = Concat(old, target);
    // Descriptions list the count, then each element's type, then its offset and length.
    const Bytes descriptions = Values({1, binpatch::EXE_ELF_64_X64, 0, static_cast<std::uint32_t>(old.size())});
    return Concat(Header(Crc(old), Crc(target), static_cast<std::uint32_t>(target.size())),
                  Block(LinearSet({descriptions, PlainDiff(predicted, predicted), PlainDiff(oldSet, newSet),
                                   PlainDiff(reassembly, target)})));
}

// Fixture that runs file-based applies in a temporary directory.
class EnsemblePatchTest : public ::testing::Test {
protected:
    // Writes the old file (unless it is to be missing) and the patch, applies, returns the status.
    int Apply(const Bytes& patch, const Bytes* old)
    {
        // Removes the old file first, so a case meant to have no old file never sees one left by
        // the previous case.
        std::remove(dir.Path("old").c_str());
        if (old)
            WriteFile(dir.Path("old"), *old);
        WriteFile(dir.Path("patch"), patch);
        return binpatch::ApplyEnsemblePatch(dir.Path("old").c_str(), dir.Path("patch").c_str(),
                                            dir.Path("new").c_str());
    }

    TempDir dir;
};

} // namespace

TEST_F(EnsemblePatchTest, PatchesWithZeroOrOneElementRebuildTheNewFile)
{
    const Bytes old = Fixture("xmlwf_2.5.0-1+deb12u2");
    const Bytes target = Fixture("xmlwf_2.5.0-1+deb12u5");
    const Bytes text = ToBytes("an old text file");
    struct Case {
        Bytes old, target, patch;
    };
    const Case cases[] = {
        {old, target, ZeroElementPatch(old, target)},
        {text, ToBytes("a new text file, a bit longer"),
         ZeroElementPatch(text, ToBytes("a new text file, a bit longer"))},
        {old, Bytes(), ZeroElementPatch(old, Bytes())},
        {old, target, WholeFilePatch(old, target)},
        {old, old, WholeFilePatch(old, old)},
    };
    // The new file is removed before each case, so `written` shows that this apply created it.
    for (const Case& c : cases) {
        std::remove(dir.Path("new").c_str());
        EXPECT_EQ(Apply(c.patch, &c.old), binpatch::Patch_Ok);
        bool written = false;
        EXPECT_TRUE(ReadFile(dir.Path("new"), &written) == c.target);
        EXPECT_TRUE(written);

        // The same patch applied through streams must give the same bytes as the file-based apply.
        ByteSink output;
        binpatch::ByteSource oldSource = SourceOf(c.old), patchSource = SourceOf(c.patch);
        EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&oldSource, &patchSource, &output), binpatch::Patch_Ok);
        EXPECT_TRUE(SinkBytes(output) == c.target);
    }
}

TEST_F(EnsemblePatchTest, EachStatusFromTheSmallestPatchThatReachesIt)
{
    // Every case uses this executable as the old file unless it names another.
    const Bytes exe = Fixture("executables/elf32-x86");
    const std::uint32_t size = static_cast<std::uint32_t>(exe.size());
    const Bytes target = ToBytes("new");
    const std::uint32_t crc = Crc(exe);
    const Bytes empty = TenStreams({});
    const Bytes identity = PlainDiff(empty, empty);
    const Bytes final = PlainDiff(exe, target);
    // The final input size bounds what the programs may assemble to; one executable's worth.
    auto patch = [&](const std::vector<Bytes>& streams) {
        return Concat(Header(crc, Crc(target), size), Block(LinearSet(streams)));
    };
    // One element, the whole executable, whose corrected parameters and elements are given.
    const Bytes oneElement = Values({1, binpatch::EXE_ELF_32_X86, 0, size});
    const Bytes predicted = TenStreams({{0}});
    const Bytes transformed = TransformedSet(exe, {{0, size}});
    // Builds a one-element patch whose parameters and elements corrections produce the given sets.
    // Its final diff starts from the executable twice, the old file plus its own element
    // reassembled unchanged.
    auto element = [&](const Bytes& parameters, const Bytes& elements) {
        return patch({oneElement, PlainDiff(predicted, parameters), PlainDiff(transformed, elements),
                      PlainDiff(Concat(exe, exe), target)});
    };
    // The encoded program of one copied byte, with a byte left over in its tenth stream or its
    // copied bytes.
    const std::vector<Bytes> copyOne = {{0, 0}, {1, 2}, {1, 'a'}, {0}, {0}, {0}, {0}, {0}, {}, {'x'}};
    // The first nine streams of copyOne, with no tenth stream and so nothing left over inside the
    // program.
    const std::vector<Bytes> copyOne9(copyOne.begin(), copyOne.begin() + 9);
    // The copy stream holds two bytes but only one is copied, so assembly leaves a byte unused.
    const std::vector<Bytes> unusedByte = {{0, 0}, {1, 2}, {2, 'a', 'c'}, {0}, {0}, {0}, {0}, {0}};
    PeImage pe;
    pe.relocRva = 0x2000;
    pe.relocSize = 12;
    // A PE whose relocation directory at rva 0x2000 is 12 bytes long. The block there, at file
    // offset 0x600, names page 0x1000 and declares a block size of 10.
    pe.sections = {{".text", 0x200, 0x1000, 0x200, 0x400}, {".reloc", 12, 0x2000, 0x200, 0x600}};
    pe.contents.resize(0x800);
    Put32(&pe.contents, 0x600, 0x1000);
    Put32(&pe.contents, 0x604, 10);
    const Bytes badPe = pe.Build();
    const Bytes text = ToBytes("not an executable, though long enough to be one");
    const Bytes nothing;

    struct Case {
        const char* what;
        Bytes patch;
        bool oldExists;
        int status;
        // Set only for cases that use an old file other than the executable.
        const Bytes* old = nullptr;
    };
    // Status values are compared as raw integers, in the order the applier checks the patch:
    // header fields, then the old file, checksum, body, set, descriptions, corrections,
    // parameters, elements and programs.
    const Case cases[] = {
        {"empty patch file", {}, true, 3},
        {"wrong magic, no old file", Values({7696196}), false, 5},
        {"truncated magic", {0xC3}, false, 5},
        {"wrong version", Values({binpatch::kEnsembleMagic, 20110217}), false, 6},
        {"no version", Values({binpatch::kEnsembleMagic}), false, 6},
        {"incomplete header", Values({binpatch::kEnsembleMagic, binpatch::kEnsembleVersion, crc, 0}), true, 7},
        {"missing old file", Header(crc, 0), false, 4},
        {"empty old file", Header(crc, 0), true, 4, &nothing},
        {"another old file, body never decoded", Concat(Header(crc + 1, 0), {0xFF}), true, 8},
        {"body not an LZMA2 block", Concat(Header(crc, 0), {0xFF}), true, 20},
        {"body not a set", Concat(Header(crc, 0), Block({1, 2, 3})), true, 7},
        {"three streams", patch({{0}, identity, identity}), true, 7},
        {"no element count", patch({{}, identity, identity, final}), true, 7},
        {"type 8", patch({{1, 8, 0, 1}, identity, identity, final}), true, 7},
        {"type 0", patch({{1, 0, 0, 1}, identity, identity, final}), true, 7},
        {"descriptions not consumed", patch({{0, 0}, identity, identity, final}), true, 7},
        {"element past the end", patch({Values({1, 2, 1, size}), identity, identity, final}), true, 12},
        {"element offset missing", patch({{1, 2}, identity, identity, final}), true, 12},
        {"elements overlap", patch({Values({2, 2, 2, 0, 100, 99, 100}), identity, identity, final}), true, 12},
        {"elements descend", patch({Values({2, 2, 2, 100, 10, 0, 10}), identity, identity, final}), true, 12},
        {"parameter correction corrupt", patch({{0}, {9}, identity, final}), true, 2},
        {"parameter correction too large", patch({{0}, Values({0, 1000, 0, 0, 0}), identity, final}), true, 2},
        {"elements correction corrupt", patch({{0}, identity, {9}, final}), true, 2},
        {"ensemble correction corrupt", patch({{0}, identity, identity, {9}}), true, 2},
        {"target checksum differs", patch({{0}, identity, identity, PlainDiff(exe, ToBytes("other"))}), true, 8},
        {"parameters not a set", element({1, 2, 3}, transformed), true, 20},
        {"element parameters not empty", element(NestedSets({{{'p'}}}), transformed), true, 2},
        {"parameters left over", element(TenStreams({{0}, {'p'}}), transformed), true, 21},
        {"element not an executable",
         patch({Values({1, 2, 0, static_cast<std::uint32_t>(text.size())}), PlainDiff(predicted, predicted), identity,
                final}),
         true, 24, &text},
        {"element cannot be disassembled",
         patch({Values({1, 1, 0, static_cast<std::uint32_t>(badPe.size())}), PlainDiff(predicted, predicted), identity,
                final}),
         true, 25, &badPe},
        {"elements not a set", element(predicted, {1, 2, 3}), true, 20},
        {"program unreadable", element(predicted, NestedSets({{{0}}})), true, 23},
        {"program cannot be assembled", element(predicted, NestedSets({unusedByte})), true, 26},
        {"element stream left over", element(predicted, NestedSets({copyOne})), true, 21},
        {"elements left over", element(predicted, NestedSets({copyOne9}, {'x'})), true, 21},
    };
    for (const Case& c : cases) {
        const Bytes& old = c.old ? *c.old : exe;
        Bytes patchBytes = c.patch;
        // A case on another old file needs that file's checksum in its header, or it would stop at
        // the checksum check. Only patches longer than five bytes, enough to hold a full header,
        // are re-headed.
        if (c.old && c.patch.size() > 5) {
            // Cases on another old file carry its checksum.
            binpatch::ByteSource source = SourceOf(c.patch);
            binpatch::EnsembleHeader header;
            EXPECT_EQ(binpatch::ReadEnsembleHeader(&source, &header), binpatch::Patch_Ok);
            // The target checksum and final input size are kept, and the rest of the patch after
            // the header is copied unchanged.
            patchBytes = Concat(Header(Crc(old), header.targetChecksum, header.finalInputSize),
                                Bytes(source.Buffer(), source.Buffer() + source.Remaining()));
        }
        // A preset "kept" file shows that no failing apply writes or truncates the output.
        WriteFile(dir.Path("new"), ToBytes("kept"));
        EXPECT_EQ(Apply(patchBytes, c.oldExists ? &old : nullptr), c.status) << c.what;
        EXPECT_TRUE(ReadFile(dir.Path("new")) == ToBytes("kept")) << c.what;
    }
    WriteFile(dir.Path("old"), exe);
    WriteFile(dir.Path("patch"), ZeroElementPatch(exe, target));
    // A new path in a directory that does not exist must make the apply fail, with the status
    // shown here.
    EXPECT_EQ(binpatch::ApplyEnsemblePatch(dir.Path("old").c_str(), dir.Path("patch").c_str(),
                                           dir.Path("no/such/new").c_str()),
              binpatch::Patch_CannotReadOld);
    // With the patch removed, the apply must fail because the patch cannot be read.
    std::remove(dir.Path("patch").c_str());
    EXPECT_EQ(binpatch::ApplyEnsemblePatch(dir.Path("old").c_str(), dir.Path("patch").c_str(), dir.Path("new").c_str()),
              binpatch::Patch_CannotReadPatch);
}

TEST_F(EnsemblePatchTest, AHighRatioBodyIsRefusedAtItsFirstImpossibleValue)
{
    // A body of four streams in which the descriptions take nearly 1 GiB: a count of 0 and then
    // zeros, whose last chunk is corrupt. The descriptions are wrong after their first byte.
    const Bytes exe = Fixture("executables/elf32-x86");
    const std::uint32_t chunks = 500;
    const Bytes magic = VarUint32(binpatch::kStreamSetMagic);
    // The head is the magic, the stream count 4, a five-byte length of the descriptions, three
    // zero lengths for the other streams, and the description count 0.
    const std::size_t headLength = magic.size() + 1 + 5 + 3 + 1;
    // The head length is rounded up to the next multiple of four, always adding at least one byte;
    // a 14-byte head gives (14 / 4 + 1) * 4 = 16. The 500 zero chunks come after it.
    const std::uint32_t bodySize = static_cast<std::uint32_t>((headLength / 4 + 1) * 4 + chunks * kZeroChunkSize);
    // The descriptions stream takes every byte after the length fields, which starts at the count
    // byte (headLength - 1).
    const std::uint32_t descriptions = bodySize - static_cast<std::uint32_t>(headLength - 1);
    const Bytes head = Concat(Concat(Concat(magic, {4}), VarUint32(descriptions)), {0, 0, 0, 0});
    ASSERT_EQ(head.size(), headLength);
    const CraftedBlock body = HighRatioBlock(head, chunks, 28, true);
    ASSERT_EQ(body.size, bodySize);
    LogCapture log;
    // A zero count followed by more description bytes is refused as a bad header.
    EXPECT_EQ(Apply(Concat(Header(Crc(exe), 0), body.block), &exe), binpatch::Patch_BadHeader);
    // No decompression error is logged, so the applier stopped before decoding the corrupt last
    // chunk.
    EXPECT_FALSE(log.Logged("Error uncompressing data"));
}

// A correction diff fills its stream: bytes behind it, which no writer leaves, are refused in
// each of the three corrections, even where the result would be right.
TEST_F(EnsemblePatchTest, BytesAfterACorrectionAreRefused)
{
    const Bytes exe = Fixture("executables/elf32-x86");
    const Bytes target = ToBytes("new");
    const Bytes empty = TenStreams({});
    const std::vector<Bytes> streams = {{0}, PlainDiff(empty, empty), PlainDiff(empty, empty), PlainDiff(exe, target)};
    auto patch
        = [&](const std::vector<Bytes>& body) { return Concat(Header(Crc(exe), Crc(target)), Block(LinearSet(body))); };
    // The unchanged body must apply, so each failure below comes from the appended bytes alone.
    ASSERT_EQ(Apply(patch(streams), &exe), binpatch::Patch_Ok);
    for (std::size_t i = 1; i < streams.size(); ++i) {
        std::vector<Bytes> body = streams;
        // Seven zero bytes after the diff in stream i, which is 1, 2 or 3 in turn: the parameters,
        // elements and ensemble corrections.
        body[i] = Concat(body[i], Bytes(7, 0));
        EXPECT_EQ(Apply(patch(body), &exe), binpatch::Patch_CorrectionFailed) << "stream " << i;
    }
}

// Elements are disjoint and no shorter than the smallest executable, so the old file bounds their
// number; descriptions beyond it are refused before the elements are transformed.
TEST_F(EnsemblePatchTest, TheOldFileBoundsTheElements)
{
    const Bytes exe = Fixture("executables/elf32-x86");
    const std::uint32_t size = static_cast<std::uint32_t>(exe.size());
    const Bytes empty = TenStreams({});
    const Bytes identity = PlainDiff(empty, empty);
    // Builds descriptions of `count` ELF x86 elements: the count, then every type, then the
    // (offset, length) pairs at offsets 0, step, 2 * step and so on.
    auto descriptions = [](std::uint32_t count, std::uint32_t step, std::uint32_t length) {
        std::vector<std::uint32_t> values = {count};
        values.insert(values.end(), count, binpatch::EXE_ELF_32_X86);
        for (std::uint32_t i = 0; i < count; ++i) {
            values.push_back(i * step);
            values.push_back(length);
        }
        return Values(values);
    };
    struct Case {
        const char* what;
        Bytes descriptions;
        int status;
    };
    // 13-byte elements tile the file without overlap, yet there are more of them than the file has
    // room for at 32 bytes each. Lengths 31 and 32 mark the boundary: a 32-byte element passes the
    // bound and fails only as not an executable.
    const Case cases[] = {
        {"more elements than the old file holds", descriptions(size / 13, 13, 13), binpatch::Patch_BadElement},
        {"an element per byte, all empty", descriptions(size, 1, 0), binpatch::Patch_BadElement},
        {"empty elements", descriptions(100, 1, 0), binpatch::Patch_BadElement},
        {"an element shorter than any executable", descriptions(1, 0, 31), binpatch::Patch_BadElement},
        {"an element as short as the smallest executable", descriptions(1, 0, 32), binpatch::Patch_NotExecutable},
    };
    // The parameters of one element; cases of more are refused before their parameters are read.
    const Bytes predicted = TenStreams({{0}});
    // Identity parameters for a single element. The cases with more elements never reach them.
    const Bytes parameters = PlainDiff(predicted, predicted);
    for (const Case& c : cases) {
        const Bytes patch = Concat(Header(Crc(exe), 0, size),
                                   Block(LinearSet({c.descriptions, parameters, identity, PlainDiff(exe, exe)})));
        EXPECT_EQ(Apply(patch, &exe), c.status) << c.what;
    }
}

// The elements correction gives the new programs, which together assemble to the final input size
// in the header: a correction declaring much more, and tables larger than that size allows, are
// refused before they are decoded.
TEST_F(EnsemblePatchTest, TheFinalInputSizeBoundsTheNewPrograms)
{
    const Bytes exe = Fixture("executables/elf32-x86");
    const std::uint32_t size = static_cast<std::uint32_t>(exe.size());
    const Bytes oneElement = Values({1, binpatch::EXE_ELF_32_X86, 0, size});
    const Bytes predicted = TenStreams({{0}});
    const Bytes transformed = TransformedSet(exe, {{0, size}});
    const Bytes target = ToBytes("new");
    // A plain diff of `extra` literal bytes, as large as a correction can declare for little.
    auto literal = [](const Bytes& extra) {
        const std::uint32_t n = static_cast<std::uint32_t>(extra.size());
        return Concat(Concat(Values({0, n, 3, 0, n}), Concat({0}, Concat(VarUint32(n * 2), {0}))), extra);
    };
    // The program of one element that copies `length` bytes of zeros.
    auto copying = [](std::uint32_t length) {
        Bytes copied = VarUint32(length);
        copied.resize(copied.size() + length, 0);
        return NestedSets({{{0, 0}, {1, 1}, copied, {0}, {0}, {0}, {0}, Concat({1}, VarUint32(length))}});
    };
    // The final diff starts from the executable followed by `finalInputSize` zero bytes, the
    // reassembly when the new program copies exactly that many zeros.
    auto patch = [&](std::uint32_t finalInputSize, const Bytes& elementsCorrection) {
        return Concat(Header(Crc(exe), Crc(target), finalInputSize),
                      Block(LinearSet({oneElement, PlainDiff(predicted, predicted), elementsCorrection,
                                       PlainDiff(Concat(exe, Bytes(finalInputSize, 0)), target)})));
    };
    struct Case {
        const char* what;
        Bytes patch;
        int status;
    };
    const Case cases[] = {
        {"a correction of 24 MB for a small program", patch(size, literal(Bytes(24u << 20, 0))),
         binpatch::Patch_CorrectionFailed},
        {"a program copying more than the final input size", patch(100, PlainDiff(transformed, copying(101))),
         binpatch::Patch_ProgramUnreadable},
        {"a program copying the final input size", patch(100, PlainDiff(transformed, copying(100))),
         binpatch::Patch_Ok},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Apply(c.patch, &exe), c.status) << c.what;
}

namespace {

// Generates a patch, by default keeping elements only where the result is smaller.
Bytes Generate(const Bytes& old, const Bytes& target, binpatch::EnsembleElements elements = binpatch::Elements_Smaller)
{
    ByteSink patch;
    EXPECT_TRUE(binpatch::GenerateEnsemblePatch(SourceOf(old), SourceOf(target), &patch, elements));
    return SinkBytes(patch);
}

// True when the patch carries elements: only then does the reassembly add to the old file.
bool HasElements(const Bytes& patch)
{
    // A header with a final input size of 0 means the reassembly is the old file alone, with no
    // elements.
    binpatch::ByteSource source = SourceOf(patch);
    binpatch::EnsembleHeader header;
    return binpatch::ReadEnsembleHeader(&source, &header) == binpatch::Patch_Ok && header.finalInputSize > 0;
}

// The element count of a patch, from its descriptions.
std::uint32_t ElementCount(const Bytes& patch)
{
    // Decompresses the body and reads the element count, the first varint of the descriptions
    // stream.
    binpatch::ByteSource source = SourceOf(patch);
    binpatch::EnsembleHeader header;
    EXPECT_EQ(binpatch::ReadEnsembleHeader(&source, &header), binpatch::Patch_Ok);
    ByteSink body;
    EXPECT_TRUE(binpatch::ReadLzma2Block(&source, &body));
    binpatch::ByteSourceSet set;
    EXPECT_TRUE(set.Init(body.Buffer(), body.Length()));
    std::uint32_t count = 0;
    EXPECT_TRUE(set.stream(0) && set.stream(0)->ReadVarUint32(&count));
    return count;
}

Bytes WithChangedBytes(Bytes bytes, std::size_t from, std::size_t count)
{
    // Each changed byte becomes 7b + 1 mod 256, which never equals b (6b is even, -1 is odd), so
    // every byte in range changes. The range is clipped to the buffer's end.
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(bytes[i] * 7 + 1);
    return bytes;
}

} // namespace

TEST_F(EnsemblePatchTest, GeneratedPatchesRebuildTheNewFileExactly)
{
    struct Case {
        const char* what;
        Bytes old, target;
        bool elements;
    };
    const Bytes pe32 = Fixture("executables/pe32.exe"), pe64 = Fixture("executables/pe64.exe");
    const Case cases[] = {
        {"ELF x86-64", Fixture("xmlwf_2.5.0-1+deb12u2"), Fixture("xmlwf_2.5.0-1+deb12u5"), true},
        {"ELF x86-64, backwards", Fixture("xmlwf_2.5.0-1+deb12u5"), Fixture("xmlwf_2.5.0-1+deb12u2"), true},
        {"ELF x86", Fixture("xmlwf-i386_2.5.0-1+deb12u2"), Fixture("xmlwf-i386_2.5.0-1+deb12u5"), true},
        {"ELF ARM", Fixture("xmlwf-armhf_2.5.0-1+deb12u2"), Fixture("xmlwf-armhf_2.5.0-1+deb12u5"), true},
        {"ELF ARM to Thumb", Fixture("executables/elf32-arm"), Fixture("executables/elf32-arm-thumb"), false},
        {"PE32", pe32, WithChangedBytes(pe32, 0x1400, 64), false},
        {"PE32+", pe64, WithChangedBytes(pe64, 0x1400, 64), false},
        {"ELF to text", Fixture("executables/elf32-x86"), ToBytes("text"), false},
        {"text to text", ToBytes("old text"), ToBytes("new text"), false},
        {"to nothing", Fixture("executables/elf32-x86"), Bytes(), false},
    };
    for (const Case& c : cases) {
        const Bytes patch = Generate(c.old, c.target);
        ByteSink output;
        binpatch::ByteSource old = SourceOf(c.old), source = SourceOf(patch);
        EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&old, &source, &output), binpatch::Patch_Ok) << c.what;
        EXPECT_TRUE(SinkBytes(output) == c.target) << c.what;
        if (c.elements) {
            // The real pairs pay for their elements.
            EXPECT_TRUE(HasElements(patch)) << c.what;
            // The same pair with elements turned off must give a larger patch.
            EXPECT_LT(patch.size(), Generate(c.old, c.target, binpatch::Elements_None).size()) << c.what;
        }
    }
}

// Generation's threads share out its work but never shape its output: a patch whose large, dense
// diff region is encoded in two halves on two threads is the same bytes when every thread of the
// generation runs on one core.
TEST_F(EnsemblePatchTest, APatchIsTheSameBytesOnOneCoreAsOnAll)
{
    std::mt19937 random(5);
    // 3 MiB of seeded random bytes, with every 16th byte raised by 1, 2 or 3: a dense difference
    // spread over the whole file.
    const Bytes old = RandomBytes(&random, 3u << 20);
    Bytes target = old;
    for (std::size_t i = 0; i < target.size(); i += 16)
        target[i] = static_cast<std::uint8_t>(target[i] + 1 + i % 3);
    const Bytes onAll = Generate(old, target);
    Bytes onOne;
    // Pins a new thread to the CPU it is running on; threads it then creates inherit that one-CPU
    // mask, so the whole generation runs on one core. A failed ASSERT only returns from the
    // lambda.
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        onOne = Generate(old, target);
    });
    pinned.join();
    EXPECT_TRUE(onOne == onAll);
    ByteSink output;
    binpatch::ByteSource oldSource = SourceOf(old), patch = SourceOf(onAll);
    // The shared patch must also rebuild the target, so equality is not between two broken
    // outputs.
    EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&oldSource, &patch, &output), binpatch::Patch_Ok);
    EXPECT_TRUE(SinkBytes(output) == target);
}

// Dictionary resets in raw LZMA2 data: one at the start of every independently encoded run.
std::size_t DictionaryResets(binpatch::ByteSource raw)
{
    // Walks LZMA2 chunk headers until the end marker 0x00. Control bytes 1 and 2 start
    // uncompressed chunks with a two-byte size minus one, and only 1 resets the dictionary. Other
    // controls start compressed chunks with four size bytes, of which bytes 2 and 3 are the
    // compressed size minus one. Controls from 0xC0 add a properties byte, and those from 0xE0
    // also reset the dictionary.
    std::size_t resets = 0;
    std::uint8_t control;
    while (raw.Read(&control, 1) && control != 0x00) {
        std::uint8_t sizes[4];
        if (control == 0x01 || control == 0x02) {
            EXPECT_TRUE(raw.Read(sizes, 2));
            resets += control == 0x01;
            EXPECT_TRUE(raw.Skip(((std::size_t(sizes[0]) << 8) | sizes[1]) + 1));
            continue;
        }
        EXPECT_TRUE(raw.Read(sizes, 4));
        resets += control >= 0xE0;
        EXPECT_TRUE(raw.Skip((control >= 0xC0 ? 1 : 0) + ((std::size_t(sizes[2]) << 8) | sizes[3]) + 1));
    }
    return resets;
}

// In a patch of a few hundred bytes the framing is a large part: its body holds only the four
// streams a body has and is one run, whose start and statistics are paid once.
TEST_F(EnsemblePatchTest, ASmallPatchPaysItsFramingOnce)
{
    const Bytes old = Fixture("xmlwf_2.5.0-1+deb12u2");
    // Two changed bytes and five inserted ones: a patch of a few hundred bytes.
    Bytes target = WithChangedBytes(old, 20000, 2);
    target.insert(target.begin() + 30000, 5, 'x');
    const Bytes patch = Generate(old, target);
    binpatch::ByteSource source = SourceOf(patch);
    binpatch::EnsembleHeader header;
    ASSERT_EQ(binpatch::ReadEnsembleHeader(&source, &header), binpatch::Patch_Ok);
    // A copy of the source is used to walk the raw chunks, so `source` still points at the start
    // of the block for ReadLzma2Block.
    binpatch::ByteSource raw = source;
    std::uint8_t property;
    std::uint32_t size;
    // Skips the block's property byte and its varint size to reach the first chunk.
    ASSERT_TRUE(raw.Read(&property, 1) && raw.ReadVarUint32(&size));
    EXPECT_EQ(DictionaryResets(raw), 1u);
    ByteSink body;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &body));
    binpatch::ByteSourceSet set;
    ASSERT_TRUE(set.Init(body.Buffer(), body.Length()));
    // The body holds exactly the four streams, with no padding to the maximum stream count.
    EXPECT_EQ(set.Count(), binpatch::kEnsembleStreams);
    ByteSink output;
    binpatch::ByteSource oldSource = SourceOf(old), patchSource = SourceOf(patch);
    EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&oldSource, &patchSource, &output), binpatch::Patch_Ok);
    EXPECT_TRUE(SinkBytes(output) == target);
}

TEST_F(EnsemblePatchTest, APatchForOneOldFileFailsCleanlyOnAnother)
{
    const Bytes old = Fixture("xmlwf-i386_2.5.0-1+deb12u2"), target = Fixture("xmlwf-i386_2.5.0-1+deb12u5");
    const Bytes patch = Generate(old, target);
    WriteFile(dir.Path("new"), ToBytes("kept"));
    // The patch is applied to the new version as old file, whose checksum does not match.
    EXPECT_EQ(Apply(patch, &target), binpatch::Patch_ChecksumMismatch);
    EXPECT_TRUE(ReadFile(dir.Path("new")) == ToBytes("kept"));
    // Only old, patch and new remain, so the failed apply leaves no temporary file behind.
    EXPECT_EQ(dir.Entries().size(), 3u);
    EXPECT_EQ(Apply(patch, &old), binpatch::Patch_Ok);
    EXPECT_TRUE(ReadFile(dir.Path("new")) == target);
}

namespace {

// A thin Mach-O slice whose code calls forward from every fifth byte; `shift` moves the targets.
Bytes MachoSlice(bool is64, std::uint8_t shift)
{
    MachoImage m;
    m.is64 = is64;
    // 64-bit slices are based above 4 GiB, so their addresses do not fit in 32 bits.
    const std::uint64_t base = is64 ? 0x100000000ull : 0x1000;
    m.segments = {{is64, base, 0x1000, 0, 0x800, {{base + 0x400, 0x100, 0x400, kMachoCode}}}};
    m.contents.resize(0x800);
    // An E8 call with a four-byte displacement every five bytes from 0x400 to 0x4FF, 52 calls in
    // all. Raising `shift` moves every target by the same amount.
    for (std::size_t i = 0x400; i < 0x500; i += 5)
        PutBytes(&m.contents, i, {0xE8, static_cast<std::uint8_t>(0x10 + shift), 0, 0, 0});
    return m.Build();
}

// A multi-architecture file with a 64-bit slice at 0x1000 and a 32-bit one at 0x2000.
Bytes FatFile(std::uint8_t shift)
{
    Bytes fat(0x2800, 0);
    // The fat header magic and a big-endian count of 2 architecture records.
    PutBytes(&fat, 0, {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2});
    const Bytes slices[] = {MachoSlice(true, shift), MachoSlice(false, shift)};
    for (std::uint32_t i = 0; i < 2; ++i) {
        const std::uint32_t offset = 0x1000 * (i + 1);
        PutBytes(&fat, offset, slices[i]);
        // Records are 20 bytes from offset 8. Byte 10 of a record is the third byte of its
        // big-endian offset field, so 0x10 there gives offset 0x1000, and byte 14 set to 0x08
        // gives size 0x800. The CPU fields stay zero.
        const std::size_t record = 8 + 20 * i;
        fat[record + 10] = static_cast<std::uint8_t>(offset >> 8);
        fat[record + 14] = 0x08;
    }
    return fat;
}

} // namespace

TEST_F(EnsemblePatchTest, MultiArchitectureFilesArePatchedSliceBySlice)
{
    const Bytes old = FatFile(0), target = FatFile(4);
    // Elements are forced in one run and chosen by size in the other; both must rebuild the
    // target.
    for (binpatch::EnsembleElements choice : {binpatch::Elements_Always, binpatch::Elements_Smaller}) {
        const Bytes patch = Generate(old, target, choice);
        binpatch::ByteSource oldSource = SourceOf(old), source = SourceOf(patch);
        ByteSink output;
        EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&oldSource, &source, &output), binpatch::Patch_Ok);
        EXPECT_TRUE(SinkBytes(output) == target);
        if (choice == binpatch::Elements_Always) {
            // Forcing elements gives one per slice.
            EXPECT_EQ(ElementCount(patch), 2u);
        }
    }
}

namespace {

// The versions held in a directory of the benchmark cache, oldest first.
std::vector<std::string> Versions(const std::string& directory)
{
    std::vector<std::string> versions;
    // Lists every entry of the directory except "." and ".." and any name containing ".deb". A
    // missing directory gives an empty list.
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name.find(".deb") == std::string::npos)
                versions.push_back(name);
        }
        ::closedir(dir);
    }
    // strverscmp orders numeric parts by value, so a version 10 sorts after version 9.
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) { return ::strverscmp(a.c_str(), b.c_str()) < 0; });
    return versions;
}

struct CorpusPair {
    const char* format;
    Bytes old, target;
};

// Real executables in consecutive versions, one pair per format, from the cache that the test
// command (scripts/fetch-test-corpus.sh) and the benchmarks fill, none larger than `maxSize`; a
// pair that is not there is left out, and said so.
std::vector<CorpusPair> CorpusPairs(std::size_t maxSize)
{
    // BINPATCH_BENCH_CACHE is the cache root set by the build.
    const std::string cache = BINPATCH_BENCH_CACHE;
    struct Place {
        const char* format;
        std::string directory, path;
    };
    const Place places[] = {
        {"ELF x86-64", cache + "/deb/amd64/libcurl4", "/usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"},
        {"ELF x86", cache + "/deb/i386/libcurl4", "/usr/lib/i386-linux-gnu/libcurl.so.4.8.0"},
        {"ELF ARM", cache + "/deb/armhf/libcurl4", "/usr/lib/arm-linux-gnueabihf/libcurl.so.4.8.0"},
        {"PE32", cache + "/npm/@rollup_rollup-win32-ia32-msvc", "/package/rollup.win32-ia32-msvc.node"},
        {"PE32+", cache + "/npm/@rollup_rollup-win32-x64-msvc", "/package/rollup.win32-x64-msvc.node"},
        {"Mach-O x86-64", cache + "/npm/@rollup_rollup-darwin-x64", "/package/rollup.darwin-x64.node"},
        {"Mach-O multi-architecture", cache + "/npm/fsevents", "/package/fsevents.node"},
    };
    std::vector<CorpusPair> pairs;
    for (const Place& place : places) {
        const std::vector<std::string> versions = Versions(place.directory);
        bool readOld = false, readTarget = false;
        CorpusPair pair{place.format, {}, {}};
        // The two newest versions form the pair; fewer than two leaves both reads false.
        if (versions.size() >= 2) {
            pair.old = ReadFile(place.directory + "/" + versions[versions.size() - 2] + place.path, &readOld);
            pair.target = ReadFile(place.directory + "/" + versions.back() + place.path, &readTarget);
        }
        // Pairs that cannot be read are reported; pairs over maxSize are dropped without a
        // message.
        if (!readOld || !readTarget)
            std::cout << "left out, not in the cache: " << place.format << "\n";
        else if (pair.old.size() <= maxSize)
            pairs.push_back(std::move(pair));
    }
    return pairs;
}

} // namespace

// Each corpus pair is carried as elements. Under the sanitizers only the pairs below 1 MB run.
TEST_F(EnsemblePatchTest, CorpusPairsRoundTripPerFormat)
{
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t maxSize = 1 << 20;
#else
    const std::size_t maxSize = 16 << 20;
#endif
    const std::vector<CorpusPair> pairs = CorpusPairs(maxSize);
    for (const CorpusPair& pair : pairs) {
        const Bytes patch = Generate(pair.old, pair.target, binpatch::Elements_Always);
        EXPECT_TRUE(HasElements(patch)) << pair.format;
        binpatch::ByteSource oldSource = SourceOf(pair.old), source = SourceOf(patch);
        ByteSink output;
        EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&oldSource, &source, &output), binpatch::Patch_Ok) << pair.format;
        EXPECT_TRUE(SinkBytes(output) == pair.target) << pair.format;
    }
    // Skips only after the loop, so any pairs that were found still run before an empty corpus is
    // reported.
    if (pairs.empty())
        GTEST_SKIP() << "no corpus in " << BINPATCH_BENCH_CACHE << " (scripts/fetch-test-corpus.sh fetches it)";
}

// Patches and containers do not depend on how many threads made them: one thread runs every
// piece the two would share, in another order. The fixtures' three ELF pairs always run, with the
// corpus pairs below 1 MB that are there.
TEST_F(EnsemblePatchTest, OneThreadMakesTheSameBytesAsTwo)
{
    std::vector<CorpusPair> pairs = {
        {"ELF x86-64 fixture", Fixture("xmlwf_2.5.0-1+deb12u2"), Fixture("xmlwf_2.5.0-1+deb12u5")},
        {"ELF x86 fixture", Fixture("xmlwf-i386_2.5.0-1+deb12u2"), Fixture("xmlwf-i386_2.5.0-1+deb12u5")},
        {"ELF ARM fixture", Fixture("xmlwf-armhf_2.5.0-1+deb12u2"), Fixture("xmlwf-armhf_2.5.0-1+deb12u5")},
    };
    // Only corpus pairs under 1 MB are added, to keep this test's two generations per pair short.
    for (CorpusPair& pair : CorpusPairs(1 << 20))
        pairs.push_back(std::move(pair));
    TempDir dir;
    const std::string source = dir.Path("source"), container = dir.Path("container");
    for (const CorpusPair& pair : pairs) {
        ASSERT_FALSE(pair.old.empty() || pair.target.empty()) << pair.format;
        // The container is packed from the target file, written afresh for each pair.
        WriteFile(source, pair.target);
        Bytes patches[2], containers[2];
        for (unsigned threads : {1u, 2u}) {
            // The engine thread count is global and stays at 2 after the test ends.
            binpatch::SetEngineThreads(threads);
            patches[threads - 1] = Generate(pair.old, pair.target, binpatch::Elements_Smaller);
            EXPECT_TRUE(binpatch::PackContainer(source.c_str(), container.c_str(), true)) << pair.format;
            containers[threads - 1] = ReadFile(container);
        }
        EXPECT_FALSE(patches[0].empty()) << pair.format;
        // The patches and containers made with one thread and with two must be the same bytes.
        EXPECT_TRUE(patches[0] == patches[1]) << pair.format;
        EXPECT_TRUE(containers[0] == containers[1]) << pair.format;
    }
}
