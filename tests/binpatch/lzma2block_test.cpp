/*
 * Tests the LZMA2 block format: a property byte, a VarUint32 declared size and raw LZMA2 chunks.
 * WriteLzma2Block produces a block, ReadLzma2Block decodes a whole block into a sink, and
 * Lzma2BlockReader decodes it piece by piece through Open, Read, Skip, ReadVarUint32 and Finish.
 * Blocks are checked against the xz tool in both directions, so xz must be runnable from the
 * shell. The failure cases check that bad blocks are refused with a logged message, that a failed
 * read leaves the source where it was and adds nothing to the sink, and that a large declared size
 * is not reserved up front.
 */
#include "lzma2/lzma2block.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>

using binpatch::ByteSink;
using binpatch::ByteSource;
using namespace binpatch_test;

namespace {

// Text-like and random data, so that blocks hold both LZMA and uncompressed chunks.
Bytes MixedData(std::size_t length, unsigned seed)
{
    // About one step in eight inserts 1 to 2000 random bytes, and the rest insert a word. The
    // fixed seed makes each call reproducible, and the resize cuts the last step back to exactly
    // length bytes.
    std::mt19937 random(seed);
    Bytes bytes;
    const std::string words[] = {"update ", "patch ", "quillcast ", "container ", "\n"};
    while (bytes.size() < length) {
        if (random() % 8 == 0) {
            const Bytes noise = RandomBytes(&random, 1 + random() % 2000);
            bytes.insert(bytes.end(), noise.begin(), noise.end());
        } else {
            const std::string& w = words[random() % 5];
            bytes.insert(bytes.end(), w.begin(), w.end());
        }
    }
    bytes.resize(length);
    return bytes;
}

Bytes Encode(const Bytes& data)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
    return SinkBytes(sink);
}

std::uint32_t DictionarySize(std::uint8_t property)
{
    // Gives the dictionary size from the property byte. Property 16 gives 2 << 19 = 1 MiB and 17
    // gives 3 << 19 = 1.5 MiB. Property 28 gives 2 << 25 = 64 MiB, and 29 gives 3 << 25 = 96 MiB,
    // which is above what the reader accepts.
    return (2u | (property & 1u)) << (property / 2 + 11);
}

// Splits a block into its property byte, declared size and raw LZMA2 data.
void SplitBlock(const Bytes& block, std::uint8_t* property, std::uint32_t* size, Bytes* raw)
{
    ByteSource source = SourceOf(block);
    ASSERT_TRUE(source.Read(property, 1));
    ASSERT_TRUE(source.ReadVarUint32(size));
    // Everything after the size counts as raw data, so the block passed in must be the whole
    // input.
    raw->assign(source.Buffer(), source.Buffer() + source.Remaining());
}

Bytes Block(std::uint8_t property, std::uint32_t size, const Bytes& raw)
{
    ByteSink sink;
    EXPECT_TRUE(sink.Append(&property, 1) && sink.WriteVarUint32(size) && sink.Append(raw.data(), raw.size()));
    return SinkBytes(sink);
}

TEST(Lzma2Block, RoundTripsAndAppendsBehindExistingBytes)
{
    // Each length doubles as its seed; lengths 0 and 1 cover the empty and one-byte blocks.
    for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(5000), std::size_t(300000)}) {
        const Bytes data = MixedData(length, static_cast<unsigned>(length));
        const Bytes block = Encode(data);
        ByteSource source = SourceOf(block);
        ByteSink sink;
        // The sink starts with four bytes so that the test shows decoding appends to the sink
        // rather than replacing its contents.
        ASSERT_TRUE(sink.Append("head", 4));
        ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &sink)) << length;
        EXPECT_TRUE(source.Empty());
        ASSERT_EQ(sink.Length(), 4 + length);
        EXPECT_EQ(Bytes(sink.Buffer() + 4, sink.Buffer() + sink.Length()), data);
        EXPECT_EQ(Bytes(sink.Buffer(), sink.Buffer() + 4), ToBytes("head"));
    }
}

TEST(Lzma2Block, LeavesFollowingDataInTheSource)
{
    Bytes block = Encode(ToBytes("first block"));
    const std::size_t blockLength = block.size();
    const Bytes second = Encode(ToBytes("second"));
    block.insert(block.end(), second.begin(), second.end());
    ByteSource source = SourceOf(block);
    ByteSink first, next;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &first));
    // After the first block, the source must sit exactly at the start of the second block.
    EXPECT_EQ(source.Remaining(), block.size() - blockLength);
    ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &next));
    EXPECT_EQ(SinkBytes(next), ToBytes("second"));
}

TEST(Lzma2Block, RawDataDecodesWithXz)
{
    TempDir dir;
    const Bytes data = MixedData(200000, 7);
    for (auto profile : {binpatch::Lzma2Profile::Default, binpatch::Lzma2Profile::SparseDiff}) {
        ByteSink sink;
        ASSERT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink, profile));
        std::uint8_t property;
        std::uint32_t size;
        Bytes raw;
        SplitBlock(SinkBytes(sink), &property, &size, &raw);
        // The declared size is the decoded length. xz sees only the raw chunks, so it needs the
        // dictionary size on its command line.
        EXPECT_EQ(size, data.size());
        WriteFile(dir.Path("raw"), raw);
        const std::string command = "xz -d --format=raw --lzma2=dict=" + std::to_string(DictionarySize(property))
            + " -c " + Quote(dir.Path("raw")) + " > " + Quote(dir.Path("out"));
        ASSERT_EQ(RunShell(command), 0) << command;
        EXPECT_TRUE(ReadFile(dir.Path("out")) == data);
    }
}

TEST(Lzma2Block, XzRawDataDecodesHere)
{
    TempDir dir;
    const Bytes data = MixedData(150000, 11);
    WriteFile(dir.Path("in"), data);
    struct Setting {
        const char* options;
        std::uint8_t property; // the property byte of the setting's dictionary size
    };
    // 1 MiB is property 16, 64 MiB (preset 9) is property 28; 8 KiB (pb=0) is property 2.
    const Setting settings[] = {{"preset=6,dict=1MiB", 16}, {"preset=9", 28}, {"preset=0,dict=8KiB,pb=0", 2}};
    for (const Setting& s : settings) {
        const std::string command = std::string("xz --format=raw --lzma2=") + s.options + " -c "
            + Quote(dir.Path("in")) + " > " + Quote(dir.Path("raw"));
        ASSERT_EQ(RunShell(command), 0) << command;
        // xz writes no size of its own, so the block declares the input length.
        const Bytes block = Block(s.property, static_cast<std::uint32_t>(data.size()), ReadFile(dir.Path("raw")));
        ByteSource source = SourceOf(block);
        ByteSink sink;
        ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &sink)) << s.options;
        EXPECT_EQ(SinkBytes(sink), data) << s.options;
        EXPECT_TRUE(source.Empty());
    }
}

TEST(Lzma2Block, DeclaredSizeMustMatchExactly)
{
    const Bytes data = MixedData(10000, 3);
    std::uint8_t property;
    std::uint32_t size;
    Bytes raw;
    SplitBlock(Encode(data), &property, &size, &raw);
    // One byte short, one byte over and zero all fail, because the declared size must equal what
    // the chunks decode to.
    for (std::uint32_t declared : {size - 1, size + 1, 0u}) {
        LogCapture log;
        const Bytes block = Block(property, declared, raw);
        ByteSource source = SourceOf(block);
        ByteSink sink;
        ASSERT_TRUE(sink.Append("keep", 4));
        EXPECT_FALSE(binpatch::ReadLzma2Block(&source, &sink)) << declared;
        EXPECT_TRUE(log.Logged("Error uncompressing data ")) << declared;
        EXPECT_EQ(source.Remaining(), block.size()) << "the source must not advance";
        EXPECT_EQ(SinkBytes(sink), ToBytes("keep"));
    }
}

TEST(Lzma2Block, MalformedBlocksFailWithTheirMessage)
{
    const Bytes good = Encode(MixedData(5000, 5));
    struct Case {
        const char* name;
        Bytes block;
        const char* message;
    };
    // 0x10 is property 16, and a lone 0x80 size byte promises a continuation that never comes.
    // Property 29 would mean 96 MiB by DictionarySize, property 40 and above also fail, and the
    // truncated case keeps only the first half of a good block.
    const Case cases[] = {
        {"empty", {}, "Error read LZMA2 properties"},
        {"no size", {0x10}, "Error read LZMA2 unpack size"},
        {"truncated size", {0x10, 0x80}, "Error read LZMA2 unpack size"},
        {"dictionary above 64 MiB", Block(29, 10, {0x00}), "Error uncompressing data "},
        {"property 40", Block(40, 10, {0x00}), "Error uncompressing data "},
        {"property above 40", Block(41, 10, {0x00}), "Error uncompressing data "},
        {"no data", Block(16, 10, {}), "Error uncompressing data "},
        {"truncated data", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), "Error uncompressing data "},
        {"garbage data", Block(16, 100, ToBytes("this is not lzma2 data at all")), "Error uncompressing data "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ByteSource source = SourceOf(c.block);
        ByteSink sink;
        EXPECT_FALSE(binpatch::ReadLzma2Block(&source, &sink)) << c.name;
        EXPECT_TRUE(log.Logged(c.message)) << c.name;
        // A failed read leaves the sink empty whatever the fault.
        EXPECT_EQ(sink.Length(), 0u) << c.name;
    }
}

TEST(Lzma2Block, HandMadeBlocksOfUncompressedChunks)
{
    // Control 1 resets the dictionary, 2 does not; each is followed by the size minus one
    // (big-endian) and the bytes; 0 ends the data. No encoder is involved.
    struct Case {
        const char* name;
        Bytes block;
        bool ok;
        Bytes result;
    };
    // In "one chunk", the property is 0 and the declared size 5. Control 1 with size-minus-one
    // 0x0004 carries the five bytes of "hello", and 0x00 ends the data. "two chunks" declares 11
    // bytes, split 6 + 5, and its second chunk keeps the first chunk's dictionary.
    const Case cases[] = {
        {"one chunk", {0x00, 0x05, 0x01, 0x00, 0x04, 'h', 'e', 'l', 'l', 'o', 0x00}, true, ToBytes("hello")},
        {"two chunks", {0x00, 0x0B, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', ' ', 0x02, 0x00, 0x04, 'w', 'o', 'r', 'l', 'd', 0x00},
         true, ToBytes("hello world")},
        {"nothing but the end marker", {0x10, 0x00, 0x00}, true, {}},
        {"64 MiB dictionary", {28, 0x02, 0x01, 0x00, 0x01, 'o', 'k', 0x00}, true, ToBytes("ok")},
        {"first chunk keeps a dictionary it never had", {0x00, 0x02, 0x02, 0x00, 0x01, 'n', 'o', 0x00}, false, {}},
        {"no end marker", {0x00, 0x02, 0x01, 0x00, 0x01, 'n', 'o'}, false, {}},
        {"chunk longer than the data", {0x00, 0x05, 0x01, 0x00, 0x04, 'n', 'o', 0x00}, false, {}},
    };
    for (const Case& c : cases) {
        ByteSource source = SourceOf(c.block);
        ByteSink sink;
        EXPECT_EQ(binpatch::ReadLzma2Block(&source, &sink), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(SinkBytes(sink), c.result) << c.name;
            EXPECT_TRUE(source.Empty()) << c.name;
        } else {
            // A failed hand-made block leaves the source untouched.
            EXPECT_EQ(source.Remaining(), c.block.size()) << c.name;
        }
    }
}

TEST(Lzma2Block, DeclaredSizeIsCheckedBeforeAnythingIsReserved)
{
    // A valid stream of a few bytes that declares almost 4 GiB: the chunks say otherwise, so
    // nothing is reserved and nothing decoded.
    std::uint8_t property;
    std::uint32_t size;
    Bytes data;
    SplitBlock(Encode(ToBytes("tiny")), &property, &size, &data);
    // The stream decodes to 4 bytes, so reserving the declared 0xFFFFFF00 bytes first would take
    // almost 4 GiB. A capacity of zero shows nothing was reserved.
    const Bytes block = Block(binpatch::kMaxLzma2DictionaryProperty, 0xFFFFFF00u, data);
    ByteSource source = SourceOf(block);
    ByteSink sink;
    LogCapture log;
    EXPECT_FALSE(binpatch::ReadLzma2Block(&source, &sink));
    EXPECT_TRUE(log.Logged("Error uncompressing data "));
    EXPECT_EQ(sink.Capacity(), 0u);

    // Preset-9 data declares a 64 MiB dictionary; a block of 100 bytes needs far less.
    ByteSink small;
    const Bytes hundred(100, 0x42);
    const Bytes encoded = Encode(hundred);
    ByteSource again = SourceOf(encoded);
    ASSERT_TRUE(binpatch::ReadLzma2Block(&again, &small));
    EXPECT_EQ(SinkBytes(small), hundred);
    // A capacity of at most 4096 shows that the sink grows with the 100 decoded bytes rather than
    // with the dictionary size.
    EXPECT_LE(small.Capacity(), 4096u);
}

TEST(Lzma2Block, HighRatioTestBlocksAreWhatTheyClaim)
{
    // The crafted blocks that other tests feed to the readers: valid, and corrupt only when asked.
    const Bytes head = {1, 2, 3, 4, 5};
    // HighRatioBlock builds a block that decodes to the head followed by zeros; its last argument
    // asks for a corrupt block.
    const CraftedBlock good = HighRatioBlock(head, 3, 20);
    EXPECT_EQ(good.size, 8u + 3 * kZeroChunkSize);
    EXPECT_LT(good.block.size(), 2000u);
    ByteSource source = SourceOf(good.block);
    ByteSink sink;
    ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &sink));
    EXPECT_TRUE(source.Empty());
    Bytes expected = head;
    expected.resize(good.size, 0x00);
    EXPECT_TRUE(SinkBytes(sink) == expected);

    const CraftedBlock damaged = HighRatioBlock(head, 3, 20, true);
    binpatch::Lzma2BlockReader reader;
    ASSERT_TRUE(reader.Open(SourceOf(damaged.block))) << "the chunk headers are intact";
    std::uint8_t first[8];
    // Reading the first 8 bytes still works, and the damage shows only when Finish decodes the
    // rest.
    ASSERT_TRUE(reader.Read(first, sizeof(first)));
    EXPECT_EQ(Bytes(first, first + 5), head);
    LogCapture log;
    EXPECT_FALSE(reader.Finish());
    EXPECT_TRUE(log.Logged("Error uncompressing data "));
}

TEST(Lzma2BlockReader, DecodesPieceByPieceAndKnowsTheBlockLength)
{
    const Bytes data = MixedData(400000, 21);
    for (auto profile : {binpatch::Lzma2Profile::Default, binpatch::Lzma2Profile::SparseDiff}) {
        ByteSink sink;
        ASSERT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink, profile));
        const std::size_t blockLength = sink.Length();
        ASSERT_TRUE(sink.Append("after", 5));
        // The source spans the block plus five trailing bytes, so BlockLength must stop at the
        // block's own end.
        ByteSource source(sink.Buffer(), sink.Length());
        binpatch::Lzma2BlockReader reader;
        ASSERT_TRUE(reader.Open(source));
        EXPECT_EQ(reader.BlockLength(), blockLength);
        EXPECT_EQ(source.Remaining(), blockLength + 5) << "Open must not move the source";
        Bytes decoded(data.size());
        std::size_t at = 0;
        // Pieces of 0, 1, 70000 and 200000 bytes take 270001 of the 400000 bytes, and a
        // zero-length read must also succeed.
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(70000), std::size_t(200000)}) {
            ASSERT_TRUE(reader.Read(decoded.data() + at, piece));
            at += piece;
        }
        // A read one byte past the declared size fails without moving the position, since the
        // exact remainder still reads correctly afterwards.
        EXPECT_FALSE(reader.Read(decoded.data() + at, data.size() - at + 1)) << "past the declared size";
        ASSERT_TRUE(reader.Read(decoded.data() + at, data.size() - at));
        EXPECT_EQ(reader.Remaining(), 0u);
        EXPECT_TRUE(reader.Finish());
        EXPECT_TRUE(decoded == data);
    }
}

TEST(Lzma2BlockReader, FinishDecodesWhatWasNotRead)
{
    const Bytes data = MixedData(100000, 2);
    const Bytes block = Encode(data);
    binpatch::Lzma2BlockReader reader;
    ASSERT_TRUE(reader.Open(SourceOf(block)));
    std::uint8_t first[10];
    ASSERT_TRUE(reader.Read(first, sizeof(first)));
    EXPECT_TRUE(reader.Finish());

    // A corrupt tail is found by Finish even though nobody read it.
    Bytes damaged = block;
    // Flipping a byte ten from the end damages the tail of the block.
    damaged[damaged.size() - 10] ^= 0xFF;
    binpatch::Lzma2BlockReader second;
    LogCapture log;
    // Open may already spot the damage, so the read and Finish run only if Open succeeds; either
    // way an error must be logged.
    if (second.Open(SourceOf(damaged))) {
        ASSERT_TRUE(second.Read(first, sizeof(first)));
        EXPECT_FALSE(second.Finish());
    }
    EXPECT_TRUE(log.Logged("Error uncompressing data "));
}

TEST(Lzma2BlockReader, RefusesBlocksWhoseChunksDisagreeWithTheDeclaredSize)
{
    const Bytes data = MixedData(10000, 8);
    std::uint8_t property;
    std::uint32_t size;
    Bytes raw;
    SplitBlock(Encode(data), &property, &size, &raw);
    struct Case {
        const char* name;
        Bytes block;
    };
    // The first five cases pair valid or cut-down raw chunks with a wrong size or a missing part.
    // The last three change the control byte, the property or the size field.
    const Case cases[] = {
        {"declares one byte more", Block(property, size + 1, raw)},
        {"declares one byte less", Block(property, size - 1, raw)},
        {"declares 4 GiB", Block(property, 0xFFFFFFF0u, raw)},
        {"no end marker", Block(property, size, Bytes(raw.begin(), raw.end() - 1))},
        {"truncated chunk", Block(property, size, Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 2)))},
        {"invalid control byte", Block(property, 1, {0x05, 0x00})},
        {"dictionary above 64 MiB", Block(29, size, raw)},
        {"no size", {0x10}},
    };
    // Every case must fail at Open, and a reader whose Open failed must also refuse Read and
    // Finish.
    for (const Case& c : cases) {
        binpatch::Lzma2BlockReader reader;
        EXPECT_FALSE(reader.Open(SourceOf(c.block))) << c.name;
        std::uint8_t byte;
        EXPECT_FALSE(reader.Read(&byte, 1)) << c.name;
        EXPECT_FALSE(reader.Finish()) << c.name;
    }
}

TEST(Lzma2BlockReader, SkipsAndReadsNumbers)
{
    ByteSink numbers;
    for (std::uint32_t value : {0u, 300u, 0xFFFFFFFFu})
        ASSERT_TRUE(numbers.WriteVarUint32(value));
    ASSERT_TRUE(numbers.Append("tail", 4));
    // numbers.Length() covers the three numbers and "tail", so the byte checked after the skips is
    // the 40001st byte of the mixed data.
    const Bytes data = Concat(SinkBytes(numbers), MixedData(50000, 9));
    const Bytes block = Encode(data);
    binpatch::Lzma2BlockReader reader;
    ASSERT_TRUE(reader.Open(SourceOf(block)));
    std::uint32_t value;
    ASSERT_TRUE(reader.ReadVarUint32(&value));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(reader.ReadVarUint32(&value));
    EXPECT_EQ(value, 300u);
    ASSERT_TRUE(reader.ReadVarUint32(&value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    ASSERT_TRUE(reader.Skip(4));
    ASSERT_TRUE(reader.Skip(40000));
    std::uint8_t byte;
    ASSERT_TRUE(reader.Read(&byte, 1));
    EXPECT_EQ(byte, data[numbers.Length() + 40000]);
    // Skipping one byte more than is left fails, and Finish still succeeds afterwards.
    EXPECT_FALSE(reader.Skip(reader.Remaining() + 1));
    EXPECT_TRUE(reader.Finish());

    // A fifth byte with bit 7 set is no number, as for ByteSource.
    binpatch::Lzma2BlockReader bad;
    // The fifth byte, 0x8F, still has bit 7 set, so no number ends within five bytes.
    const Bytes badBlock = Encode({0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00});
    ASSERT_TRUE(bad.Open(SourceOf(badBlock)));
    EXPECT_FALSE(bad.ReadVarUint32(&value));
}

TEST(Lzma2BlockReader, ReadsUncompressedChunksOfXz)
{
    // Random data makes xz store uncompressed chunks (control bytes 1 and 2).
    TempDir dir;
    std::mt19937 random(5);
    const Bytes data = RandomBytes(&random, 200000);
    WriteFile(dir.Path("in"), data);
    ASSERT_EQ(RunShell("xz --format=raw --lzma2=dict=1MiB -c " + Quote(dir.Path("in")) + " > " + Quote(dir.Path("raw"))), 0);
    // Property 16 matches the 1 MiB dictionary that xz was given.
    const Bytes block = Block(16, static_cast<std::uint32_t>(data.size()), ReadFile(dir.Path("raw")));
    binpatch::Lzma2BlockReader reader;
    ASSERT_TRUE(reader.Open(SourceOf(block)));
    // BlockLength counts the property byte and the size field as well as the raw chunks, so it
    // equals the whole block.
    EXPECT_EQ(reader.BlockLength(), block.size());
    Bytes decoded(data.size());
    ASSERT_TRUE(reader.Read(decoded.data(), decoded.size()));
    EXPECT_TRUE(reader.Finish());
    EXPECT_TRUE(decoded == data);
}

} // namespace
