/*
 * Tests the preprocessed container. PackContainer either disassembles executables into an encoded
 * program plus a diff or falls back to plain compression, records which in a directive, and
 * UnpackContainer restores the original bytes. FindContainerParts locates executables, including
 * each slice of a multi-architecture Mach-O file, and PackPreprocessedBody and
 * UnpackPreprocessedBody handle the body on their own. Hand-built Mach-O and PE images and stream
 * sets made by hand drive the failure paths, each of which must log a specific error.
 */
#include "container/container.h"
#include "container/preprocessedcontainer.h"
#include "executablebuilders.h"
#include "io/checksum.h"
#include "lzma2/lzma2block.h"
#include "lzma2/streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using binpatch::ByteSink;
using namespace binpatch_test;

namespace {

const char* const kFixtures[] = {"elf32-x86", "elf64-x64", "elf32-arm", "elf32-arm-thumb", "pe32.exe", "pe64.exe"};

std::string Fixture(const std::string& name)
{
    return std::string(BINPATCH_TEST_DATA) + "/executables/" + name;
}

// The directive of a container: the third VarUint32.
std::uint32_t Directive(const Bytes& container)
{
    binpatch::ByteSource source = SourceOf(container);
    std::uint32_t value = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(source.ReadVarUint32(&value));
    return value;
}

MachoImage Slice(bool is64)
{
    MachoImage m;
    m.is64 = is64;
    const std::uint64_t base = is64 ? 0x100000000ull : 0x1000;
    m.segments = {{is64, base, 0x1000, 0, 0x800, {{base + 0x400, 0x100, 0x400, kMachoCode}}}};
    m.contents.resize(0x800);
    // Offsets 0x400 to 0x4FF are filled with the same five-byte pattern, repeated every five
    // bytes.
    for (std::size_t i = 0x400; i < 0x500; i += 5)
        PutBytes(&m.contents, i, {0xE8, 0x10, 0, 0, 0});
    return m;
}

// A multi-architecture file with the 64-bit slice at 0x1000 and the 32-bit one at 0x2000.
Bytes FatFile(std::uint32_t count, std::uint32_t secondOffset = 0x2000)
{
    // Records are 20 bytes long and start at offset 8. Only the first two are filled, so a count
    // above 2 leaves the remaining records zero.
    Bytes fat(0x2800, 0);
    PutBytes(&fat, 0, {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, static_cast<std::uint8_t>(count)});
    const Bytes a = Slice(true).Build(), b = Slice(false).Build();
    PutBytes(&fat, 0x1000, a);
    // Both slices are always written at 0x1000 and 0x2000; secondOffset changes only where the
    // second record points.
    PutBytes(&fat, 0x2000, b);
    const std::uint32_t offsets[] = {0x1000, secondOffset};
    for (std::uint32_t i = 0; i < 2; ++i) {
        const std::size_t record = 8 + 20 * i;
        const std::uint32_t offset = offsets[i];
        // The offset goes big-endian into bytes 8 to 10 of the record, and byte 11 stays zero.
        // Offsets must therefore be multiples of 256, as 0x1000, 0x1400 and 0x2000 are.
        fat[record + 8] = static_cast<std::uint8_t>(offset >> 24);
        fat[record + 9] = static_cast<std::uint8_t>(offset >> 16);
        fat[record + 10] = static_cast<std::uint8_t>(offset >> 8);
        fat[record + 14] = 0x08;
    }
    return fat;
}

class PreprocessedContainerTest : public ::testing::Test {
protected:
    // Packs with and without preprocessing, unpacks both and returns the preprocessed container.
    Bytes PackAndUnpack(const std::string& source)
    {
        const std::string pre = dir.Path("pre"), plain = dir.Path("plain"), out = dir.Path("out");
        // Both packs must succeed, but only the preprocessed container is unpacked and compared
        // with the source.
        EXPECT_TRUE(binpatch::PackContainer(source.c_str(), pre.c_str(), true)) << source;
        EXPECT_TRUE(binpatch::PackContainer(source.c_str(), plain.c_str(), false)) << source;
        EXPECT_TRUE(binpatch::UnpackContainer(pre.c_str(), out.c_str())) << source;
        EXPECT_TRUE(ReadFile(out) == ReadFile(source)) << source;
        const Bytes packed = ReadFile(pre);
        // Preprocessing must not make the container larger than plain compression of the same
        // file.
        EXPECT_LE(packed.size(), ReadFile(plain).size()) << source;
        return packed;
    }

    TempDir dir;
};

} // namespace

TEST_F(PreprocessedContainerTest, ExecutablesPackAndUnpackByteForByte)
{
    int disassembled = 0;
    // A fixture counts when its directive says it was disassembled and diffed, and at least one
    // fixture must count.
    for (const char* name : kFixtures)
        disassembled += Directive(PackAndUnpack(Fixture(name))) == binpatch::Preprocessing_DisassembledAndDiffed;
    EXPECT_GE(disassembled, 1);
    // /usr/bin/ls must exist on the host. Its directive is not compared, but Directive still
    // requires the container head to hold three numbers.
    Directive(PackAndUnpack("/usr/bin/ls"));
}

TEST_F(PreprocessedContainerTest, TheDisassembledFormIsReadWhicheverFormIsSmaller)
{
    for (const char* name : kFixtures) {
        const Bytes file = ReadFile(Fixture(name));
        const std::vector<binpatch::ContainerPart> parts = binpatch::FindContainerParts(file.data(), file.size());
        // Each single-architecture fixture must yield exactly one part.
        ASSERT_EQ(parts.size(), 1u) << name;
        ByteSink block;
        ASSERT_TRUE(binpatch::PackPreprocessedBody(file.data(), file.size(), parts, &block)) << name;
        binpatch::ByteSource body(block.Buffer(), block.Length());
        ByteSink output;
        ASSERT_TRUE(binpatch::UnpackPreprocessedBody(&body, &output)) << name;
        EXPECT_TRUE(SinkBytes(output) == file) << name;
        // Unpacking must consume the whole body.
        EXPECT_TRUE(body.Empty());
    }
}

TEST_F(PreprocessedContainerTest, MultiArchitectureMachoFilesAreSplitIntoSlices)
{
    const Bytes fat = FatFile(2);
    const std::vector<binpatch::ContainerPart> parts = binpatch::FindContainerParts(fat.data(), fat.size());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].offset, 0x1000u);
    EXPECT_EQ(parts[1].offset, 0x2000u);
    // The second slice's 0x800 bytes are exactly those between 0x2000 and the end of the
    // 0x2800-byte file.
    EXPECT_EQ(parts[1].length, 0x800u);
    ByteSink block;
    ASSERT_TRUE(binpatch::PackPreprocessedBody(fat.data(), fat.size(), parts, &block));
    binpatch::ByteSource body(block.Buffer(), block.Length());
    ByteSink output;
    ASSERT_TRUE(binpatch::UnpackPreprocessedBody(&body, &output));
    EXPECT_TRUE(SinkBytes(output) == fat);
    WriteFile(dir.Path("fat"), fat);
    // The same file also goes through whole-container packing and unpacking.
    PackAndUnpack(dir.Path("fat"));

    // Overlapping slices or too many architectures abandon the split; the file is then no
    // executable at all.
    for (const Bytes& bad : {FatFile(2, 0x1400), FatFile(9)}) {
        EXPECT_TRUE(binpatch::FindContainerParts(bad.data(), bad.size()).empty());
        WriteFile(dir.Path("bad"), bad);
        // With no parts found, the file is only compressed, yet it must still round-trip.
        EXPECT_EQ(Directive(PackAndUnpack(dir.Path("bad"))), binpatch::Preprocessing_Compressed);
    }
    // Below 4096 bytes the magic is not taken as a multi-architecture file.
    const Bytes small(fat.begin(), fat.begin() + 4095);
    EXPECT_TRUE(binpatch::FindContainerParts(small.data(), small.size()).empty());
}

TEST_F(PreprocessedContainerTest, AnExecutableThatCannotBeDisassembledFallsBackToPlainCompression)
{
    // A PE file whose relocation block has an unreasonable size is detected but not disassembled.
    PeImage pe;
    pe.relocRva = 0x2000;
    pe.relocSize = 12;
    pe.sections = {{".text", 0x200, 0x1000, 0x200, 0x400}, {".reloc", 12, 0x2000, 0x200, 0x600}};
    pe.contents.resize(0x800);
    Put32(&pe.contents, 0x600, 0x1000);
    Put32(&pe.contents, 0x604, 10);
    WriteFile(dir.Path("pe"), pe.Build());
    class Warnings : public castlog::LogBase {
    public:
        void Write(const std::string& message, int level, const std::string&, const std::string&,
                   const std::string&, const std::string&) override
        {
            // Only warnings are kept, so the expected list holds just the fallback warning.
            if (level == castlog::LogLevel_WARNING)
                messages.push_back(message);
        }
        std::vector<std::string> messages;
    } warnings;
    LogCapture errors;
    // The PE must still round-trip byte for byte through plain compression.
    EXPECT_EQ(Directive(PackAndUnpack(dir.Path("pe"))), binpatch::Preprocessing_Compressed);
    EXPECT_TRUE(errors.Logged("could not parse file"));
    EXPECT_EQ(warnings.messages, (std::vector<std::string>{"falling back to default compression"}));
}

TEST_F(PreprocessedContainerTest, BrokenProgramsAndDiffsAreReported)
{
    // Builds a stream set: the magic, the stream count, every stream's length, and then the
    // streams back to back.
    auto linearSet = [](const std::vector<Bytes>& streams) {
        ByteSink sink;
        EXPECT_TRUE(sink.WriteVarUint32(binpatch::kStreamSetMagic)
                    && sink.WriteVarUint32(static_cast<std::uint32_t>(streams.size())));
        for (const Bytes& s : streams)
            EXPECT_TRUE(sink.WriteVarUint32(static_cast<std::uint32_t>(s.size())));
        for (const Bytes& s : streams)
            EXPECT_TRUE(sink.Append(s.data(), s.size()));
        return SinkBytes(sink);
    };
    auto block = [](const Bytes& data) {
        ByteSink sink;
        EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
        return SinkBytes(sink);
    };
    // A program of one copied byte 'a', and a diff that copies the old byte and appends 'b'.
    const Bytes program = linearSet({{0, 0}, {1, 2}, {1, 'a'}, {0}, {0}, {0}, {0}, {0}, {}});
    const Bytes diff = {0, 2, 3, 1, 1, 2, 2, 0, 0, 'b'};
    const Bytes unused = linearSet({{0, 0}, {1, 2}, {2, 'a', 'c'}, {0}, {0}, {0}, {0}, {0}, {}});
    // The same program with a tenth stream, which reading ignores, and with a stream whose head
    // cannot account for its length.
    const Bytes tenth = linearSet({{0, 0}, {1, 2}, {1, 'a'}, {0}, {0}, {0}, {0}, {0}, {}, {7, 7}});
    auto withStream = [&](std::size_t i, const Bytes& stream) {
        std::vector<Bytes> streams = {{0, 0}, {1, 2}, {1, 'a'}, {0}, {0}, {0}, {0}, {0}, {}};
        streams[i] = stream;
        return linearSet(streams);
    };
    // kUnknownSize skips the check of the decoded size; any other value must equal the decoded
    // length, which is 2 for "ab".
    const std::int64_t unknown = binpatch::kUnknownSize;
    struct Case {
        Bytes body;
        const char* error;
        std::int64_t expectedSize;
    };
    // Cases without an error must decode to "ab", and the others must log their message. Cutting
    // the last byte off a program set leaves its stream lengths promising more bytes than remain.
    const Case cases[] = {
        {linearSet({program, diff}), nullptr, unknown},
        {linearSet({program, diff}), nullptr, 2},
        {linearSet({program, program, diff}), nullptr, unknown},
        {linearSet({tenth, diff}), nullptr, unknown},
        {linearSet({unused, diff}), "could not assemble program", unknown},
        {linearSet({program, {0, 9}}), "could not apply diff", unknown},
        {linearSet({program, {3, 2}}), "could not apply diff", unknown},
        {linearSet({program, diff}), "unexpected unpacked size 2", 3},
        {linearSet({linearSet({{0, 0}, {1, 2}, {1, 'a'}, {0}, {0}, {0}, {0}, {0}}), diff}),
         "could not read encoded program", unknown},
        {linearSet({withStream(0, {0, 0, 0}), diff}), "could not read encoded program", unknown},
        {linearSet({withStream(1, {2, 2}), diff}), "could not read encoded program", unknown},
        {linearSet({withStream(1, {1, 0x82, 0x80, 0x80, 0x80, 0x00, 0}), diff}), "could not read encoded program",
         unknown},
        {linearSet({withStream(2, {2, 'a'}), diff}), "could not read encoded program", unknown},
        {linearSet({withStream(8, {0}), diff}), "could not read encoded program", unknown},
        {linearSet({Bytes(program.begin(), program.end() - 1), diff}), "could not init program_source set", unknown},
    };
    for (const Case& c : cases) {
        const Bytes encoded = block(c.body);
        binpatch::ByteSource source = SourceOf(encoded);
        ByteSink output;
        LogCapture log;
        // Success must agree with the case having no error.
        EXPECT_EQ(binpatch::UnpackPreprocessedBody(&source, &output, c.expectedSize), c.error == nullptr);
        if (c.error)
            EXPECT_TRUE(log.Logged(c.error)) << c.error;
        else
            EXPECT_EQ(SinkBytes(output), ToBytes("ab"));
    }
}

TEST_F(PreprocessedContainerTest, ABlockThatDeclaresMoreThanItsDataGivesIsRefused)
{
    // Found by fuzzing: a 7 KiB block that declares 2.5 GB. The body is decoded as it comes,
    // so such a block fails when its data runs out rather than after reserving what it claims.
    const Bytes block = ReadFile(std::string(BINPATCH_TEST_DATA) + "/fuzz/block-declaring-gigabytes");
    ASSERT_FALSE(block.empty());
    binpatch::ByteSource body = SourceOf(block);
    ByteSink output;
    LogCapture log;
    EXPECT_FALSE(binpatch::UnpackPreprocessedBody(&body, &output));
    EXPECT_TRUE(log.Logged("could not decompress file"));
    // The failed body leaves the source at its start.
    EXPECT_EQ(body.Remaining(), block.size());

    // The same block read whole: the sink grows with the data, never to the declared size.
    binpatch::ByteSource whole = SourceOf(block);
    ByteSink sink;
    EXPECT_FALSE(binpatch::ReadLzma2Block(&whole, &sink));
    EXPECT_LT(sink.Capacity(), 64u << 20);
}
