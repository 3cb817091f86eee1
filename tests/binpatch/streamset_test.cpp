/*
 * Checks the stream-set format in both directions. ByteSinkSet gathers up to ten numbered sinks,
 * and CopyTo writes them as one linear buffer: a header of magic, count and lengths, then the
 * streams' data. ByteSourceSet::Init splits that buffer back into sources. WriteSet and ReadSet
 * nest one set inside another: the inner header goes into outer stream 0, and each inner stream's
 * bytes go to the outer stream with the same index. Malformed input must fail without leaving
 * partial streams and without moving what was read.
 */
#include "lzma2/streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using binpatch::ByteSink;
using binpatch::ByteSinkSet;
using binpatch::ByteSource;
using binpatch::ByteSourceSet;
using namespace binpatch_test;

namespace {

const Bytes kMagic = {0xEA, 0x9A, 0xCA, 0x09};

// Builds a linear header by hand: the magic, the count byte, then `lengths` appended as raw,
// already encoded bytes, so callers can add data after it or craft forms the sinks would never
// write.
Bytes Header(std::uint8_t count, const Bytes& lengths)
{
    Bytes bytes = kMagic;
    bytes.push_back(count);
    bytes.insert(bytes.end(), lengths.begin(), lengths.end());
    return bytes;
}

// A sink set declares all ten streams even when each is empty, so the header is the magic, a count
// of 10 and ten zero lengths.
TEST(ByteSinkSet, AllEmptySetDeclaresTenStreams)
{
    ByteSinkSet set;
    ByteSink out;
    ASSERT_TRUE(set.CopyTo(&out));
    EXPECT_EQ(SinkBytes(out), Header(10, Bytes(10, 0x00)));
}

TEST(StreamSet, LinearFormRoundTrips)
{
    ByteSinkSet sinks;
    ASSERT_TRUE(sinks.stream(0)->Append("zero", 4));
    ASSERT_TRUE(sinks.stream(3)->Append("three", 5));
    ASSERT_TRUE(sinks.stream(9)->Append("9", 1));
    const Bytes large(1000, 0x77);
    ASSERT_TRUE(sinks.stream(5)->Append(large.data(), large.size()));
    EXPECT_EQ(sinks.stream(10), nullptr);
    ByteSink linear;
    ASSERT_TRUE(sinks.CopyTo(&linear));
    EXPECT_EQ(sinks.stream(3)->Length(), 0u); // released into the linear form
    EXPECT_EQ(linear.Capacity(), linear.Length()); // reserved exactly

    ByteSourceSet set;
    ASSERT_TRUE(set.Init(linear.Buffer(), linear.Length()));
    // The count read back is 10, not the four streams written to, because the sink set declares
    // every stream.
    ASSERT_EQ(set.Count(), 10u);
    EXPECT_EQ(Bytes(set.stream(0)->Buffer(), set.stream(0)->Buffer() + 4), ToBytes("zero"));
    EXPECT_EQ(Bytes(set.stream(3)->Buffer(), set.stream(3)->Buffer() + 5), ToBytes("three"));
    EXPECT_EQ(set.stream(9)->Remaining(), 1u);
    EXPECT_EQ(Bytes(set.stream(5)->Buffer(), set.stream(5)->Buffer() + 1000), large);
    EXPECT_FALSE(set.Empty());
    ASSERT_TRUE(set.stream(0)->Skip(4) && set.stream(3)->Skip(5) && set.stream(9)->Skip(1) && set.stream(5)->Skip(1000));
    EXPECT_TRUE(set.Empty());

    // Init from a source does not move the source.
    ByteSource source(linear.Buffer(), linear.Length());
    ByteSourceSet again;
    ASSERT_TRUE(again.Init(source));
    EXPECT_EQ(source.Remaining(), linear.Length());
}

struct SetHeaderCase {
    const char* name;
    Bytes bytes;
    bool valid;
};

TEST(ByteSourceSet, HeaderIsAcceptedOrRejectedAsAWhole)
{
    // The lengths must cover the data exactly. In the data cases, lengths 1 and 2 total 3,
    // matching the three bytes. Lengths 1 and 1 leave one byte over, and 1 and 3 run one byte
    // past.
    const SetHeaderCase cases[] = {
        {"count 0, nothing after", Header(0, {}), true},
        {"count 0, one byte after", Header(0, {0x41}), false},
        {"count 11", Header(11, Bytes(11, 0x00)), false},
        {"wrong magic", {0xEA, 0x9A, 0xCA, 0x08, 0x00}, false},
        {"truncated magic", {0xEA, 0x9A}, false},
        {"missing count", kMagic, false},
        {"length unreadable", Header(2, {0x01, 0x80}), false},
        {"lengths short of the data", [] { Bytes b = Header(2, {0x01, 0x01}); b.insert(b.end(), {1, 2, 3}); return b; }(), false},
        {"lengths beyond the data", [] { Bytes b = Header(2, {0x01, 0x03}); b.insert(b.end(), {1, 2, 3}); return b; }(), false},
        {"lengths cover the data", [] { Bytes b = Header(2, {0x01, 0x02}); b.insert(b.end(), {1, 2, 3}); return b; }(), true},
        // Two lengths that wrap around 32 bits must not add up to the remaining bytes.
        {"wrapping lengths", [] { Bytes b = Header(2, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02}); b.insert(b.end(), {1}); return b; }(), false},
    };
    for (const SetHeaderCase& c : cases) {
        ByteSourceSet set;
        EXPECT_EQ(set.Init(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
        // A rejected form leaves every stream empty, so no half-parsed set can be read.
        if (!c.valid) {
            for (std::size_t i = 0; i < set.Count(); ++i)
                EXPECT_TRUE(set.stream(i)->Empty()) << c.name;
        }
    }
    ByteSourceSet empty;
    const Bytes zero = Header(0, {});
    ASSERT_TRUE(empty.Init(zero.data(), zero.size()));
    EXPECT_EQ(empty.Count(), 0u);
    // With a count of 0 there is no stream 0 either, so stream() gives null.
    EXPECT_EQ(empty.stream(0), nullptr);
    EXPECT_TRUE(empty.Empty());
}

// Only stream 2 holds data, so outer stream 0 gets a count of 3 and lengths 0, 0, 3, while "abc"
// itself lands in outer stream 2.
TEST(NestedSet, WritesCountUpToTheLastNonEmptyStream)
{
    ByteSinkSet outer, inner;
    ASSERT_TRUE(inner.stream(2)->Append("abc", 3));
    ASSERT_TRUE(outer.WriteSet(&inner));
    EXPECT_EQ(SinkBytes(*outer.stream(0)), Bytes({0x03, 0x00, 0x00, 0x03}));
    EXPECT_EQ(SinkBytes(*outer.stream(2)), ToBytes("abc"));

    ByteSinkSet allEmpty;
    ASSERT_TRUE(outer.WriteSet(&allEmpty));
    // A wholly empty inner set adds only a count of 0, appended after the first header.
    EXPECT_EQ(SinkBytes(*outer.stream(0)), Bytes({0x03, 0x00, 0x00, 0x03, 0x00}));
}

TEST(NestedSet, ReadsBackWhatWasWritten)
{
    ByteSinkSet outer, first, second;
    ASSERT_TRUE(first.stream(0)->Append("f0", 2));
    ASSERT_TRUE(first.stream(1)->Append("f1", 2));
    ASSERT_TRUE(second.stream(1)->Append("s1s1", 4));
    ASSERT_TRUE(outer.WriteSet(&first));
    ASSERT_TRUE(outer.WriteSet(&second));
    ByteSink linear;
    ASSERT_TRUE(outer.CopyTo(&linear));

    ByteSourceSet set, a, b;
    ASSERT_TRUE(set.Init(linear.Buffer(), linear.Length()));
    // Inner sets come back in the order they were written, and each read consumes its header and
    // its share of every outer stream.
    ASSERT_TRUE(set.ReadSet(&a));
    ASSERT_TRUE(set.ReadSet(&b));
    EXPECT_EQ(Bytes(a.stream(0)->Buffer(), a.stream(0)->Buffer() + 2), ToBytes("f0"));
    EXPECT_EQ(Bytes(a.stream(1)->Buffer(), a.stream(1)->Buffer() + 2), ToBytes("f1"));
    EXPECT_TRUE(b.stream(0)->Empty());
    EXPECT_EQ(Bytes(b.stream(1)->Buffer(), b.stream(1)->Buffer() + 4), ToBytes("s1s1"));
    EXPECT_TRUE(set.Empty());
    // Nothing is left: a further read fails and moves nothing.
    EXPECT_FALSE(set.ReadSet(&a));
}

TEST(NestedSet, MalformedNestedHeadersFailWithoutMoving)
{
    struct Case {
        const char* name;
        Bytes stream0;
        Bytes stream1;
    };
    // Each case fails at a different point: an eleventh stream, a missing second length, stream 1
    // holding two of five bytes, and stream 0 holding one of four bytes after its own header. The
    // remaining counts afterwards show that nothing was consumed.
    const Case cases[] = {
        {"count above 10", {0x0B}, {}},
        {"length unreadable", {0x02, 0x00}, {}},
        {"stream 1 too short", {0x02, 0x00, 0x05}, {1, 2}},
        {"stream 0 too short for its own part", {0x01, 0x04, 0xAA}, {}},
    };
    for (const Case& c : cases) {
        ByteSinkSet sinks;
        ASSERT_TRUE(sinks.stream(0)->Append(c.stream0.data(), c.stream0.size()));
        ASSERT_TRUE(sinks.stream(1)->Append(c.stream1.data(), c.stream1.size()));
        ByteSink linear;
        ASSERT_TRUE(sinks.CopyTo(&linear));
        ByteSourceSet set, inner;
        ASSERT_TRUE(set.Init(linear.Buffer(), linear.Length()));
        EXPECT_FALSE(set.ReadSet(&inner)) << c.name;
        EXPECT_EQ(set.stream(0)->Remaining(), c.stream0.size()) << c.name;
        EXPECT_EQ(set.stream(1)->Remaining(), c.stream1.size()) << c.name;
    }
}

TEST(NestedSet, CountBeyondTheOuterSetFails)
{
    // An outer set of two streams cannot carry an inner set of three.
    const Bytes linear = [] {
        // Stream 0 holds an inner count of 3 followed by three zero lengths. Every length fits, so
        // the count alone must make the read fail.
        Bytes b = Header(2, {0x04, 0x00});
        b.insert(b.end(), {0x03, 0x00, 0x00, 0x00});
        return b;
    }();
    ByteSourceSet set, inner;
    ASSERT_TRUE(set.Init(linear.data(), linear.size()));
    EXPECT_FALSE(set.ReadSet(&inner));
}

} // namespace
