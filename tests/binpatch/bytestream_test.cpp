/*
 * Pins down the byte-level encodings and buffer rules of ByteSource, ByteSink and Checksum32.
 * VarUint32 and zigzag VarInt32 values must read back exactly, and a failed read must leave a
 * source where it was. A sink must grow by doubling, refuse impossible sizes and hand its buffer
 * to another sink or to a source.
 */
#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/checksum.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>

using binpatch::ByteSink;
using binpatch::ByteSource;
using namespace binpatch_test;

namespace {

struct VarUintCase {
    std::uint32_t value;
    Bytes bytes;
};

TEST(VarUint32, EncodesLittleEndianBase128AndReadsBack)
{
    // Seven bits go in each byte, lowest first, with the high bit set while more bytes follow. For
    // example, 300 splits into 0x2C with the continuation bit set (0xAC), then 300 >> 7 = 2.
    const VarUintCase cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {20090218, {0xEA, 0x9A, 0xCA, 0x09}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const VarUintCase& c : cases) {
        ByteSink sink;
        ASSERT_TRUE(sink.WriteVarUint32(c.value));
        EXPECT_EQ(SinkBytes(sink), c.bytes) << c.value;
        ByteSource source = SourceOf(c.bytes);
        std::uint32_t read = 0;
        ASSERT_TRUE(source.ReadVarUint32(&read)) << c.value;
        EXPECT_EQ(read, c.value);
        EXPECT_TRUE(source.Empty());
    }
}

struct VarIntCase {
    std::int32_t value;
    Bytes bytes;
};

TEST(VarInt32, ZigZagMapsSignedValues)
{
    // Zigzag maps n >= 0 to 2n and negative n to -2n-1. For example, -100 becomes 199, written as
    // 0xC7 0x01, and the two extremes take all five bytes.
    const VarIntCase cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {-100, {0xC7, 0x01}},
        {2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {-2147483647 - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const VarIntCase& c : cases) {
        ByteSink sink;
        ASSERT_TRUE(sink.WriteVarInt32(c.value));
        EXPECT_EQ(SinkBytes(sink), c.bytes) << c.value;
        ByteSource source = SourceOf(c.bytes);
        std::int32_t read = 0;
        ASSERT_TRUE(source.ReadVarInt32(&read)) << c.value;
        EXPECT_EQ(read, c.value);
    }
}

TEST(VarUint32, FifthByteRules)
{
    // Bits beyond bit 31 in the fifth byte are dropped; a continuation bit there is an error.
    Bytes dropped = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    ByteSource source = SourceOf(dropped);
    std::uint32_t value = 0;
    ASSERT_TRUE(source.ReadVarUint32(&value));
    EXPECT_EQ(value, 0xFFFFFFFFu);

    Bytes continued = {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x01};
    source = SourceOf(continued);
    EXPECT_FALSE(source.ReadVarUint32(&value));
    // A refused read consumes nothing, so all six bytes are still there.
    EXPECT_EQ(source.Remaining(), continued.size());
}

TEST(ByteSource, FailedReadsDoNotMove)
{
    const Bytes bytes = {0x80, 0x80}; // a truncated VarUint32
    ByteSource source = SourceOf(bytes);
    std::uint32_t u;
    std::int32_t s;
    std::uint8_t buffer[3];
    ByteSource sub;
    EXPECT_FALSE(source.ReadVarUint32(&u));
    EXPECT_FALSE(source.ReadVarInt32(&s));
    EXPECT_FALSE(source.Read(buffer, 3));
    EXPECT_FALSE(source.Skip(3));
    EXPECT_FALSE(source.ReadSubstream(3, &sub));
    EXPECT_EQ(source.Remaining(), 2u);
    EXPECT_EQ(source.Buffer(), bytes.data());

    ASSERT_TRUE(source.ReadSubstream(1, &sub));
    EXPECT_EQ(sub.Remaining(), 1u);
    // The substream points into the same bytes rather than a copy.
    EXPECT_EQ(sub.Buffer(), bytes.data());
    EXPECT_TRUE(source.Skip(1));
    EXPECT_TRUE(source.Empty());
    EXPECT_TRUE(source.Read(buffer, 0));
}

TEST(ByteSink, GrowsByDoublingFrom256)
{
    ByteSink sink;
    const Bytes chunk(200, 0x5A);
    ASSERT_TRUE(sink.Append(chunk.data(), chunk.size()));
    // The first allocation is 256 bytes. The second append needs 400, which is past 256, so the
    // capacity doubles to 512.
    EXPECT_EQ(sink.Capacity(), 256u);
    ASSERT_TRUE(sink.Append(chunk.data(), chunk.size()));
    EXPECT_EQ(sink.Capacity(), 512u);
    ASSERT_TRUE(sink.Append(chunk.data(), 0));
    EXPECT_EQ(sink.Length(), 400u);
    EXPECT_EQ(Bytes(sink.Buffer(), sink.Buffer() + 200), chunk);

    ASSERT_TRUE(sink.Reserve(10));
    EXPECT_EQ(sink.Capacity(), 512u);
    // Reserve never shrinks, and when it grows it takes the exact amount asked for rather than a
    // doubled one.
    ASSERT_TRUE(sink.Reserve(1000));
    EXPECT_EQ(sink.Capacity(), 1000u);
    EXPECT_EQ(sink.Length(), 400u);

    sink.Release();
    EXPECT_EQ(sink.Length(), 0u);
    EXPECT_EQ(sink.Capacity(), 0u);
    EXPECT_EQ(sink.Buffer(), nullptr);
}

TEST(ByteSink, ImpossibleSizesFail)
{
    ByteSink sink;
    EXPECT_FALSE(sink.Reserve(0xFFFFFFFFu));
    const std::uint8_t byte = 1;
    ASSERT_TRUE(sink.Append(&byte, 1));
    // The size check comes before any copy, so no real buffer of that size is needed.
    EXPECT_FALSE(sink.Append(&byte, ByteSink::kMaxSize));
    EXPECT_EQ(sink.Length(), 1u);
    EXPECT_FALSE(sink.Failed());
}

TEST(ByteSink, AppendingAnotherSinkReleasesIt)
{
    ByteSink a, b;
    ASSERT_TRUE(a.Append("ab", 2));
    ASSERT_TRUE(b.Append("cd", 2));
    ASSERT_TRUE(a.Append(&b));
    EXPECT_EQ(SinkBytes(a), ToBytes("abcd"));
    // Appending a sink moves its contents and leaves it empty, with no buffer.
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Buffer(), nullptr);
    // A sink appended to itself would lose its contents.
    EXPECT_FALSE(a.Append(&a));
    EXPECT_EQ(SinkBytes(a), ToBytes("abcd"));
}

TEST(ByteSource, ViewsASinkWithoutCopying)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Append("xyz", 3));
    ByteSource source;
    source.Init(sink);
    // Init points the source at the sink's own buffer, so the sink must outlive the source and
    // stay unchanged while it is read.
    EXPECT_EQ(source.Buffer(), sink.Buffer());
    EXPECT_EQ(source.Remaining(), 3u);
}

TEST(Checksum32, IsTheComplementOfCrc32)
{
    // CRC-32 of no bytes is 0, so its complement is 0xFFFFFFFF, and a null pointer is accepted
    // when the length is zero.
    EXPECT_EQ(binpatch::Checksum32("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(binpatch::Checksum32(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(binpatch::Checksum32("abc", 3), 0xCADBBE3Du);
    // CRC-32 of "123456789" is CBF43926.
    EXPECT_EQ(binpatch::Checksum32("123456789", 9), ~0xCBF43926u);
}

} // namespace
