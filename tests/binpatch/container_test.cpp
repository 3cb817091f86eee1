#include "container/container.h"
#include "container/preprocessedcontainer.h"
#include "io/checksum.h"
#include "io/secondthread.h"
#include "lzma2/lzma2block.h"
#include "lzma2/streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

using binpatch::ByteSink;
using namespace binpatch_test;

namespace {

Bytes Container(std::uint32_t magic, std::uint32_t checksum, std::uint32_t directive, const Bytes& body)
{
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarUint32(magic) && sink.WriteVarUint32(checksum) && sink.WriteVarUint32(directive)
                && sink.Append(body.data(), body.size()));
    return SinkBytes(sink);
}

Bytes Block(const Bytes& data)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
    return SinkBytes(sink);
}

Bytes PlainContainer(const Bytes& data)
{
    return Container(binpatch::kContainerMagic, binpatch::Checksum32(data.data(), data.size()), 1, Block(data));
}

class ContainerTest : public ::testing::Test {
protected:
    // Packs and unpacks through files and checks the result.
    void ExpectRoundTrip(const std::string& source)
    {
        const std::string container = dir.Path("packed._lzma2_");
        const std::string target = dir.Path("unpacked");
        ASSERT_TRUE(binpatch::PackContainer(source.c_str(), container.c_str(), true)) << source;
        const Bytes packed = ReadFile(container);
        ASSERT_GE(packed.size(), 4u);
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), Bytes({0xE9, 0xAE, 0xA8, 0x3F}));
        ASSERT_TRUE(binpatch::UnpackContainer(container.c_str(), target.c_str())) << source;
        EXPECT_TRUE(ReadFile(target) == ReadFile(source)) << source;
    }

    // Unpacks a container that must fail, over a target that must stay as it was.
    void ExpectRejected(const Bytes& container, const char* message)
    {
        WriteFile(dir.Path("bad"), container);
        WriteFile(dir.Path("target"), ToBytes("installed"));
        LogCapture log;
        EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("bad").c_str(), dir.Path("target").c_str())) << message;
        EXPECT_TRUE(log.Logged(message)) << message;
        EXPECT_EQ(ReadFile(dir.Path("target")), ToBytes("installed")) << message;
        EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("bad").c_str(), dir.Path("new").c_str())) << message;
        EXPECT_FALSE(FileExists(dir.Path("new"))) << message;
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"bad", "target"})) << message;
    }

    TempDir dir;
};

TEST_F(ContainerTest, RoundTripsRealAndRandomFiles)
{
    ExpectRoundTrip("/usr/bin/ls");
    std::mt19937 random(4);
    Bytes data = RandomBytes(&random, 100000);
    data.insert(data.end(), 50000, 0x00);
    WriteFile(dir.Path("random"), data);
    ExpectRoundTrip(dir.Path("random"));
    WriteFile(dir.Path("empty"), {});
    ExpectRoundTrip(dir.Path("empty"));
    EXPECT_TRUE(ReadFile(dir.Path("unpacked")).empty());
}

// The dictionary resets in the raw LZMA2 data of a block: where an independently encoded part starts.
int DictionaryResets(const Bytes& block)
{
    binpatch::ByteSource source(block.data(), block.size());
    std::uint8_t property;
    std::uint32_t size;
    if (!source.Read(&property, 1) || !source.ReadVarUint32(&size))
        return -1;
    int resets = 0;
    for (std::uint8_t control; source.Read(&control, 1) && control != 0x00;) {
        std::uint8_t sizes[4];
        resets += control == 0x01 || control >= 0xE0;
        if (control < 0x80) {
            if (!source.Read(sizes, 2) || !source.Skip(((sizes[0] << 8) | sizes[1]) + 1u))
                return -1;
        } else if (!source.Read(sizes, 4) || !source.Skip(((sizes[2] << 8) | sizes[3]) + 1u + (control >= 0xC0))) {
            return -1;
        }
    }
    return resets;
}

// A large file is encoded in parts, one per thread at a time, that start with an empty
// dictionary: the container stays one block that this reader and xz read, and one thread writes
// the same bytes as two.
TEST_F(ContainerTest, LargeFileIsPackedInPartsThatOneBlockCarries)
{
    std::mt19937 random(31);
    Bytes data((std::size_t(17) << 20) + 1, 0);
    for (std::size_t i = 0; i < data.size(); i += 4093)
        data[i] = static_cast<std::uint8_t>(random());
    const std::string source = dir.Path("large");
    WriteFile(source, data);
    Bytes containers[2];
    for (unsigned threads : {1u, 2u}) {
        binpatch::SetEngineThreads(threads);
        const std::string container = dir.Path("large._lzma2_");
        ASSERT_TRUE(binpatch::PackContainer(source.c_str(), container.c_str(), true));
        containers[threads - 1] = ReadFile(container);
        ASSERT_TRUE(binpatch::UnpackContainer(container.c_str(), dir.Path("unpacked").c_str()));
        EXPECT_TRUE(ReadFile(dir.Path("unpacked")) == data);
    }
    EXPECT_TRUE(containers[0] == containers[1]);

    binpatch::ByteSource header(containers[1].data(), containers[1].size());
    std::uint32_t magic, checksum, directive;
    ASSERT_TRUE(header.ReadVarUint32(&magic) && header.ReadVarUint32(&checksum) && header.ReadVarUint32(&directive));
    const Bytes block(header.Buffer(), header.Buffer() + header.Remaining());
    EXPECT_EQ(DictionaryResets(block), 2);
    binpatch::ByteSource raw(block.data(), block.size());
    std::uint8_t property;
    std::uint32_t size;
    ASSERT_TRUE(raw.Read(&property, 1) && raw.ReadVarUint32(&size));
    EXPECT_EQ(size, data.size());
    WriteFile(dir.Path("raw"), Bytes(raw.Buffer(), raw.Buffer() + raw.Remaining()));
    ASSERT_EQ(RunShell("xz -d -q --format=raw --lzma2=dict=64MiB -c " + Quote(dir.Path("raw")) + " > "
                       + Quote(dir.Path("xz"))),
              0);
    EXPECT_TRUE(ReadFile(dir.Path("xz")) == data);
}

TEST_F(ContainerTest, WithoutPreprocessingIsThePlainForm)
{
    const std::string container = dir.Path("c");
    ASSERT_TRUE(binpatch::PackContainer("/usr/bin/cmp", container.c_str(), false));
    const Bytes packed = ReadFile(container);
    ASSERT_TRUE(binpatch::UnpackContainer(container.c_str(), dir.Path("out").c_str()));
    EXPECT_TRUE(ReadFile(dir.Path("out")) == ReadFile("/usr/bin/cmp"));
    const Bytes source = ReadFile("/usr/bin/cmp");
    EXPECT_EQ(packed, PlainContainer(source));
}

// A quick estimate of both forms spares the full encoding of the one that is clearly larger; the
// container is still the smaller of the two full encodings.
TEST_F(ContainerTest, PackKeepsTheSmallerOfTheTwoForms)
{
    const std::string data = BINPATCH_TEST_DATA;
    for (const std::string& source :
         {data + "/xmlwf_2.5.0-1+deb12u2", data + "/xmlwf-armhf_2.5.0-1+deb12u5", data + "/executables/pe32.exe",
          data + "/executables/elf32-x86", data + "/greeting.txt._lzma2_", std::string("/usr/bin/ls")}) {
        const Bytes file = ReadFile(source);
        Bytes smaller = PlainContainer(file);
        const std::vector<binpatch::ContainerPart> parts = binpatch::FindContainerParts(file.data(), file.size());
        ByteSink block;
        if (!parts.empty() && binpatch::PackPreprocessedBody(file.data(), file.size(), parts, &block)) {
            const Bytes disassembled = Container(binpatch::kContainerMagic,
                                                 binpatch::Checksum32(file.data(), file.size()), 2, SinkBytes(block));
            if (disassembled.size() < smaller.size())
                smaller = disassembled;
        }
        const std::string container = dir.Path("c");
        ASSERT_TRUE(binpatch::PackContainer(source.c_str(), container.c_str(), true)) << source;
        EXPECT_TRUE(ReadFile(container) == smaller) << source;
    }
}

TEST_F(ContainerTest, UnpacksTheCheckedInFixture)
{
    // Written by this engine once; keeps the format from drifting.
    ASSERT_TRUE(binpatch::UnpackContainer(BINPATCH_TEST_DATA "/greeting.txt._lzma2_", dir.Path("out").c_str()));
    EXPECT_EQ(ReadFile(dir.Path("out")), ReadFile(BINPATCH_TEST_DATA "/greeting.txt"));
}

TEST_F(ContainerTest, UnpacksVectorsMadeWithoutTheEngine)
{
    // By hand: magic, the checksum of "abc" (0xCADBBE3D), directive 1, then a block of one
    // uncompressed chunk.
    const Bytes abc = {0xE9, 0xAE, 0xA8, 0x3F, 0xBD, 0xFC, 0xEE, 0xD6, 0x0C, 0x01,
                       0x00, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00};
    Bytes wrongChecksum = abc;
    wrongChecksum[4] ^= 0x01;
    ExpectRejected(wrongChecksum, "crc mismatch");
    WriteFile(dir.Path("abc._lzma2_"), abc);
    ASSERT_TRUE(binpatch::UnpackContainer(dir.Path("abc._lzma2_").c_str(), dir.Path("abc").c_str()));
    EXPECT_EQ(ReadFile(dir.Path("abc")), ToBytes("abc"));

    // Made by xz and a shell script, with settings the engine's encoder never uses.
    ASSERT_TRUE(binpatch::UnpackContainer(BINPATCH_TEST_DATA "/greeting.txt.xz._lzma2_", dir.Path("xz").c_str()));
    EXPECT_EQ(ReadFile(dir.Path("xz")), ReadFile(BINPATCH_TEST_DATA "/greeting.txt"));
}

TEST_F(ContainerTest, ExpectedSizeIsCheckedBeforeTheFileIsDecoded)
{
    const Bytes data = ToBytes("twelve bytes");
    WriteFile(dir.Path("c"), PlainContainer(data));
    for (std::int64_t expected : {std::int64_t(12), binpatch::kUnknownSize}) {
        ASSERT_TRUE(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path("out").c_str(), expected)) << expected;
        EXPECT_EQ(ReadFile(dir.Path("out")), data);
    }
    ASSERT_EQ(std::remove(dir.Path("out").c_str()), 0);
    for (std::int64_t expected : {0, 11, 13}) {
        LogCapture log;
        EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path("out").c_str(), expected)) << expected;
        EXPECT_TRUE(log.Logged("unexpected unpacked size 12")) << expected;
        EXPECT_FALSE(FileExists(dir.Path("out"))) << expected;
    }
    // A block of nearly 4 GB whose end is corrupt: refused on its declared size alone.
    const CraftedBlock huge = HighRatioBlock({}, 2000, 28, true);
    WriteFile(dir.Path("huge"), Container(binpatch::kContainerMagic, 0, 1, huge.block));
    LogCapture log;
    EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("huge").c_str(), dir.Path("out").c_str(), 4096));
    EXPECT_TRUE(log.Logged("unexpected unpacked size"));
    EXPECT_FALSE(log.Logged("Error uncompressing data"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"c", "huge"}));
}

// The linear form of a set of exactly these streams.
Bytes StreamSet(const std::vector<Bytes>& streams)
{
    Bytes set = Concat(VarUint32(binpatch::kStreamSetMagic), VarUint32(static_cast<std::uint32_t>(streams.size())));
    for (const Bytes& stream : streams)
        set = Concat(set, VarUint32(static_cast<std::uint32_t>(stream.size())));
    for (const Bytes& stream : streams)
        set = Concat(set, stream);
    return set;
}

// With the unpacked size known, the programs of a disassembled container may assemble to no more
// than a few times it: each table is checked before it is decoded, and the reassembly as it grows.
TEST_F(ContainerTest, ExpectedSizeBoundsTheReassembledPrograms)
{
    // An encoded program that copies `length` zero bytes.
    auto copying = [](std::uint32_t length) {
        Bytes copied = VarUint32(length);
        copied.resize(copied.size() + length, 0);
        return StreamSet({{0, 0}, {1, 1}, copied, {0}, {0}, {0}, {0}, Concat({1}, VarUint32(length)), {}});
    };
    // One of `count` origin operations, with no origin to take: it cannot be assembled.
    auto origins = [](std::uint32_t count) {
        Bytes ops = VarUint32(count);
        ops.resize(ops.size() + count, 0);
        return StreamSet({{0, 0}, ops, {0}, {0}, {0}, {0}, {0}, {0}, {}});
    };
    // Method 0, new size 1: the control (0, 1, 0) and the extra byte "x".
    const Bytes diff = {0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 'x'};
    const std::uint32_t checksum = binpatch::Checksum32(reinterpret_cast<const std::uint8_t*>("x"), 1);
    const std::uint32_t mib = 1 << 20;
    struct Case {
        const char* what;
        std::vector<Bytes> streams;
        bool unpacksWithoutSize;
    };
    const Case cases[] = {
        {"three programs of 2 MiB", {copying(2 * mib), copying(2 * mib), copying(2 * mib), diff}, true},
        {"programs that grow past the bound", {copying(mib), copying(mib), diff}, true},
        {"a program of 3 Mi operations", {origins(3 * mib), diff}, false},
    };
    for (const Case& c : cases) {
        WriteFile(dir.Path("c"), Container(binpatch::kContainerMagic, checksum, 2, Block(StreamSet(c.streams))));
        LogCapture log;
        EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path("out").c_str(), 1)) << c.what;
        EXPECT_TRUE(log.Logged("encoded program larger than the unpacked size allows")) << c.what;
        EXPECT_FALSE(FileExists(dir.Path("out"))) << c.what;
        EXPECT_EQ(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path("out").c_str()), c.unpacksWithoutSize)
            << c.what;
        std::remove(dir.Path("out").c_str());
    }
    // The programs of a real executable stay within the bound of its own size.
    const std::string source = BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u5";
    ASSERT_TRUE(binpatch::PackContainer(source.c_str(), dir.Path("real").c_str(), true));
    const std::int64_t size = static_cast<std::int64_t>(ReadFile(source).size());
    EXPECT_TRUE(binpatch::UnpackContainer(dir.Path("real").c_str(), dir.Path("out").c_str(), size));
}

// Bytes after the diff of a disassembled container are refused: no writer puts any there.
TEST_F(ContainerTest, BytesAfterTheDiffAreRefused)
{
    const std::string source = BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u5";
    ASSERT_TRUE(binpatch::PackContainer(source.c_str(), dir.Path("real").c_str(), true));
    const Bytes packed = ReadFile(dir.Path("real"));
    binpatch::ByteSource container = SourceOf(packed);
    std::uint32_t magic, checksum, directive;
    ASSERT_TRUE(container.ReadVarUint32(&magic) && container.ReadVarUint32(&checksum)
                && container.ReadVarUint32(&directive));
    ASSERT_EQ(directive, 2u);
    ByteSink body;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&container, &body));
    binpatch::ByteSourceSet set;
    ASSERT_TRUE(set.Init(body.Buffer(), body.Length()));
    std::vector<Bytes> streams;
    for (std::uint32_t i = 0; i < set.Count(); ++i)
        streams.emplace_back(set.stream(i)->Buffer(), set.stream(i)->Buffer() + set.stream(i)->Remaining());
    streams.back() = Concat(streams.back(), ToBytes("trailing"));
    std::remove(dir.Path("real").c_str());
    ExpectRejected(Container(magic, checksum, 2, Block(StreamSet(streams))), "could not apply diff");
}

TEST_F(ContainerTest, TargetNamesOfTheLongestLengthCanBeWritten)
{
    const std::string name(255, 'n');
    WriteFile(dir.Path("c"), PlainContainer(ToBytes("long name")));
    ASSERT_TRUE(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path(name).c_str()));
    EXPECT_EQ(ReadFile(dir.Path(name)), ToBytes("long name"));
    ASSERT_TRUE(binpatch::PackContainer(dir.Path(name).c_str(), dir.Path(name).c_str(), true));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"c", name}));
}

TEST_F(ContainerTest, EmptyFileWithMatchingChecksumWritesAnEmptyTarget)
{
    WriteFile(dir.Path("c"), Container(binpatch::kContainerMagic, 0xFFFFFFFFu, 1, Block({})));
    ASSERT_TRUE(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path("out").c_str()));
    bool ok = false;
    EXPECT_TRUE(ReadFile(dir.Path("out"), &ok).empty());
    EXPECT_TRUE(ok);
}

TEST_F(ContainerTest, MalformedContainersLeaveTheTargetAlone)
{
    const Bytes data = ToBytes("the unpacked file's contents");
    const std::uint32_t checksum = binpatch::Checksum32(data.data(), data.size());
    const Bytes good = PlainContainer(data);
    Bytes flippedBody = good;
    flippedBody[good.size() / 2 + 6] ^= 0x40;

    ExpectRejected({}, "could not open lzma file");
    ExpectRejected({0xE9, 0xAE}, "could not read lzma header");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 1, {}), "could not decompress file");
    ExpectRejected(Container(binpatch::kContainerMagic + 1, checksum, 1, Block(data)), "not lzma file");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 3, Block(data)), "Unknown preprocessing dirrective");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 0, Block(data)), "Unknown preprocessing dirrective");
    // The decoded file differs from what the checksum says in one byte.
    Bytes changed = data;
    changed[3] ^= 0x01;
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 1, Block(changed)), "crc mismatch");
    ExpectRejected(Bytes(good.begin(), good.end() - 3), "could not decompress file");
    // A changed byte inside the compressed data is caught by the decoder or the checksum.
    WriteFile(dir.Path("bad"), flippedBody);
    EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("bad").c_str(), dir.Path("new").c_str()));
    EXPECT_FALSE(FileExists(dir.Path("new")));
}

TEST_F(ContainerTest, DisassembledFormFailsCleanly)
{
    const Bytes data = ToBytes("x");
    const std::uint32_t checksum = binpatch::Checksum32(data.data(), data.size());
    auto linearSet = [](std::uint32_t count, const std::vector<Bytes>& streams) {
        ByteSink sink;
        EXPECT_TRUE(sink.WriteVarUint32(binpatch::kStreamSetMagic) && sink.WriteVarUint32(count));
        for (const Bytes& s : streams)
            EXPECT_TRUE(sink.WriteVarUint32(static_cast<std::uint32_t>(s.size())));
        for (const Bytes& s : streams)
            EXPECT_TRUE(sink.Append(s.data(), s.size()));
        return SinkBytes(sink);
    };
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2, {}), "could not decompress file");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2, Block(ToBytes("no set"))),
                   "could not init dif_and_dis set");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2, Block(linearSet(1, {ToBytes("diff")}))),
                   "dis_and_diff too small");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2, Block(linearSet(2, {ToBytes("prog"), ToBytes("diff")}))),
                   "could not init program_source set");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2,
                             Block(linearSet(2, {linearSet(9, std::vector<Bytes>(9)), ToBytes("diff")}))),
                   "could not read encoded program");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2,
                             Block(linearSet(2, {Concat(linearSet(9, std::vector<Bytes>(9)), {0}), ToBytes("diff")}))),
                   "could not init program_source set");
    ExpectRejected(Container(binpatch::kContainerMagic, checksum, 2, Block(linearSet(11, std::vector<Bytes>(11)))),
                   "could not init dif_and_dis set");
}

// The body is decoded as it is read: one that is not what it must be is refused at its first
// bytes, without decoding the 2 GB it declares (whose damaged end would be found otherwise).
TEST_F(ContainerTest, DisassembledFormStopsAtTheFirstStructuralError)
{
    const std::uint32_t chunks = 1000;
    const Bytes magic = VarUint32(binpatch::kStreamSetMagic);
    // The head of a body of two streams that fill it: the programs' stream, which starts with the
    // header that `inner` makes for the stream's length, and a diff of four bytes. The lengths
    // take five bytes (the first) and one byte (the second); inner headers take `innerLength`.
    auto twoStreams = [&](std::size_t innerLength, const std::function<Bytes(std::uint32_t)>& inner) {
        const std::size_t headLength = magic.size() + 1 + 5 + 1 + innerLength;
        const std::uint32_t bodySize = static_cast<std::uint32_t>((headLength / 4 + 1) * 4 + chunks * kZeroChunkSize);
        const std::uint32_t first = bodySize - static_cast<std::uint32_t>(magic.size() + 1 + 5 + 1) - 4;
        const Bytes head = Concat(Concat(Concat(Concat(magic, {2}), VarUint32(first)), {4}), inner(first));
        EXPECT_EQ(head.size(), headLength);
        return head;
    };
    auto noInner = [](std::uint32_t) { return Bytes(); };
    // Nine streams, all in the first: the count and lengths of an encoded program's set.
    auto nineStreams = [&](std::uint32_t length) {
        return Concat(Concat(Concat(magic, {9}), VarUint32(length - 18)), Bytes(8, 0));
    };
    struct Case {
        Bytes head;
        const char* message;
    };
    const Case cases[] = {
        {{}, "could not init dif_and_dis set"},
        {Concat(magic, {11}), "could not init dif_and_dis set"},
        {Concat(Concat(magic, {2}), VarUint32(5)), "could not init dif_and_dis set"},
        // Ten header bytes pad to twelve: the one stream holds the rest.
        {Concat(Concat(magic, {1}), VarUint32(chunks * kZeroChunkSize + 2)), "dis_and_diff too small"},
        {twoStreams(0, noInner), "could not init program_source set"},
        {twoStreams(18, nineStreams), "could not read encoded program"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ExpectRejected(Container(binpatch::kContainerMagic, 0, 2, HighRatioBlock(c.head, chunks, 28, true).block),
                       c.message);
        EXPECT_FALSE(log.Logged("Error uncompressing data")) << c.message;
        EXPECT_FALSE(log.Logged("could not decompress file")) << c.message;
    }
}

TEST_F(ContainerTest, PackReportsUnreadableSourceAndUnwritableContainer)
{
    LogCapture log;
    EXPECT_FALSE(binpatch::PackContainer(dir.Path("missing").c_str(), dir.Path("c").c_str(), true));
    EXPECT_TRUE(log.Logged("could not open file"));
    EXPECT_FALSE(binpatch::PackContainer("/usr/bin/cmp", dir.Path("no/such/dir").c_str(), true));
    EXPECT_TRUE(log.Logged("could not write output file"));
    WriteFile(dir.Path("c"), PlainContainer(ToBytes("abc")));
    EXPECT_FALSE(binpatch::UnpackContainer(dir.Path("c").c_str(), dir.Path("no/such/dir").c_str()));
    EXPECT_TRUE(log.Logged("could not write output file"));
}

} // namespace
