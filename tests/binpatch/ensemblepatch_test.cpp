#include "checksum.h"
#include "diff.h"
#include "ensemblepatch.h"
#include "executablebuilders.h"
#include "executabletype.h"
#include "lzma2block.h"
#include "streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>

using binpatch::ByteSink;
using namespace binpatch_test;

namespace {

Bytes Fixture(const std::string& name)
{
    return ReadFile(std::string(BINPATCH_TEST_DATA) + "/" + name);
}

std::uint32_t Crc(const Bytes& bytes)
{
    return binpatch::Checksum32(bytes.data(), bytes.size());
}

Bytes Values(const std::vector<std::uint32_t>& values)
{
    Bytes bytes;
    for (std::uint32_t v : values)
        bytes = Concat(bytes, VarUint32(v));
    return bytes;
}

// The linear form of a set of exactly these streams.
Bytes LinearSet(const std::vector<Bytes>& streams)
{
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
    streams.resize(binpatch::kMaxStreams);
    return LinearSet(streams);
}

// The ten-stream set that nests one inner set per element, as the applier builds it, with
// `trailing` in its last stream.
Bytes NestedSets(const std::vector<std::vector<Bytes>>& inners, const Bytes& trailing = {})
{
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
        binpatch::ByteSinkSet output;
        EXPECT_EQ(patcher.TransformElement(&parameters, &output), binpatch::Patch_Ok);
        EXPECT_TRUE(transformed.WriteSet(&output));
    }
    ByteSink linear;
    EXPECT_TRUE(transformed.CopyTo(&linear));
    return SinkBytes(linear);
}

Bytes Header(std::uint32_t source, std::uint32_t target, std::uint32_t finalInput = 0)
{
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
    const Bytes oldSet = TransformedSet(old, {{0, static_cast<std::uint32_t>(old.size())}});
    const Bytes newSet = TransformedSet(target, {{0, static_cast<std::uint32_t>(target.size())}});
    const Bytes reassembly = Concat(old, target);
    const Bytes descriptions = Values({1, binpatch::EXE_ELF_64_X64, 0, static_cast<std::uint32_t>(old.size())});
    return Concat(Header(Crc(old), Crc(target), static_cast<std::uint32_t>(target.size())),
                  Block(LinearSet({descriptions, PlainDiff(predicted, predicted), PlainDiff(oldSet, newSet),
                                   PlainDiff(reassembly, target)})));
}

class EnsemblePatchTest : public ::testing::Test {
protected:
    // Writes the old file (unless it is to be missing) and the patch, applies, returns the status.
    int Apply(const Bytes& patch, const Bytes* old)
    {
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
        {text, ToBytes("a new text file, a bit longer"), ZeroElementPatch(text, ToBytes("a new text file, a bit longer"))},
        {old, Bytes(), ZeroElementPatch(old, Bytes())},
        {old, target, WholeFilePatch(old, target)},
        {old, old, WholeFilePatch(old, old)},
    };
    for (const Case& c : cases) {
        std::remove(dir.Path("new").c_str());
        EXPECT_EQ(Apply(c.patch, &c.old), binpatch::Patch_Ok);
        bool written = false;
        EXPECT_TRUE(ReadFile(dir.Path("new"), &written) == c.target);
        EXPECT_TRUE(written);

        ByteSink output;
        binpatch::ByteSource oldSource = SourceOf(c.old), patchSource = SourceOf(c.patch);
        EXPECT_EQ(binpatch::ApplyEnsemblePatchStreams(&oldSource, &patchSource, &output), binpatch::Patch_Ok);
        EXPECT_TRUE(SinkBytes(output) == c.target);
    }
}

TEST_F(EnsemblePatchTest, EachStatusFromTheSmallestPatchThatReachesIt)
{
    const Bytes exe = Fixture("executables/elf32-x86");
    const std::uint32_t size = static_cast<std::uint32_t>(exe.size());
    const Bytes target = ToBytes("new");
    const std::uint32_t crc = Crc(exe);
    const Bytes empty = TenStreams({});
    const Bytes identity = PlainDiff(empty, empty);
    const Bytes final = PlainDiff(exe, target);
    auto patch = [&](const std::vector<Bytes>& streams) { return Concat(Header(crc, Crc(target)), Block(LinearSet(streams))); };
    // One element, the whole executable, whose corrected parameters and elements are given.
    const Bytes oneElement = Values({1, binpatch::EXE_ELF_32_X86, 0, size});
    const Bytes predicted = TenStreams({{0}});
    const Bytes transformed = TransformedSet(exe, {{0, size}});
    auto element = [&](const Bytes& parameters, const Bytes& elements) {
        return patch({oneElement, PlainDiff(predicted, parameters), PlainDiff(transformed, elements),
                      PlainDiff(Concat(exe, exe), target)});
    };
    // The encoded program of one copied byte, with a byte left over in its tenth stream or its
    // copied bytes.
    const std::vector<Bytes> copyOne = {{0, 0}, {1, 2}, {1, 'a'}, {0}, {0}, {0}, {0}, {0}, {}, {'x'}};
    const std::vector<Bytes> copyOne9(copyOne.begin(), copyOne.begin() + 9);
    const std::vector<Bytes> unusedByte = {{0, 0}, {1, 2}, {2, 'a', 'c'}, {0}, {0}, {0}, {0}, {0}};
    PeImage pe;
    pe.relocRva = 0x2000;
    pe.relocSize = 12;
    pe.sections = {{".text", 0x200, 0x1000, 0x200, 0x400}, {".reloc", 12, 0x2000, 0x200, 0x600}};
    pe.contents.resize(0x800);
    Put32(&pe.contents, 0x600, 0x1000);
    Put32(&pe.contents, 0x604, 10);
    const Bytes badPe = pe.Build();
    const Bytes text = ToBytes("not an executable");
    const Bytes nothing;

    struct Case {
        const char* what;
        Bytes patch;
        bool oldExists;
        int status;
        const Bytes* old = nullptr;
    };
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
        {"element not an executable", patch({Values({1, 2, 0, 17}), PlainDiff(predicted, predicted), identity, final}),
         true, 24, &text},
        {"element cannot be disassembled",
         patch({Values({1, 1, 0, static_cast<std::uint32_t>(badPe.size())}), PlainDiff(predicted, predicted),
                identity, final}),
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
        if (c.old && c.patch.size() > 5) {
            // Cases on another old file carry its checksum.
            binpatch::ByteSource source = SourceOf(c.patch);
            binpatch::EnsembleHeader header;
            EXPECT_EQ(binpatch::ReadEnsembleHeader(&source, &header), binpatch::Patch_Ok);
            patchBytes = Concat(Header(Crc(old), header.targetChecksum), Bytes(source.Buffer(), source.Buffer() + source.Remaining()));
        }
        WriteFile(dir.Path("new"), ToBytes("kept"));
        EXPECT_EQ(Apply(patchBytes, c.oldExists ? &old : nullptr), c.status) << c.what;
        EXPECT_TRUE(ReadFile(dir.Path("new")) == ToBytes("kept")) << c.what;
    }
    WriteFile(dir.Path("old"), exe);
    WriteFile(dir.Path("patch"), ZeroElementPatch(exe, target));
    EXPECT_EQ(binpatch::ApplyEnsemblePatch(dir.Path("old").c_str(), dir.Path("patch").c_str(),
                                           dir.Path("no/such/new").c_str()),
              binpatch::Patch_CannotReadOld);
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
    const std::size_t headLength = magic.size() + 1 + 5 + 3 + 1;
    const std::uint32_t bodySize = static_cast<std::uint32_t>((headLength / 4 + 1) * 4 + chunks * kZeroChunkSize);
    const std::uint32_t descriptions = bodySize - static_cast<std::uint32_t>(headLength - 1);
    const Bytes head = Concat(Concat(Concat(magic, {4}), VarUint32(descriptions)), {0, 0, 0, 0});
    ASSERT_EQ(head.size(), headLength);
    const CraftedBlock body = HighRatioBlock(head, chunks, 28, true);
    ASSERT_EQ(body.size, bodySize);
    LogCapture log;
    EXPECT_EQ(Apply(Concat(Header(Crc(exe), 0), body.block), &exe), binpatch::Patch_BadHeader);
    EXPECT_FALSE(log.Logged("Error uncompressing data"));
}
