/*
 * Checks the binary diff code by building diffs byte by byte, applying them, generating them from
 * old and new data, and searching old data for matches. A diff is one method byte and a varint new
 * size, optionally preceded by a magic-and-checksum header. Method 0 then holds three region
 * lengths followed by the control, diff and extra regions. Method 1 holds the three regions as
 * three compressed blocks, and method 2 holds the method-0 body in one block. The shared example
 * constants and the ApplyCases table feed both the whole-buffer applier tests and the streaming
 * applier test.
 */
#include "diff/diff.h"
#include "diff/diffstream.h"
#include "diff/suffixmatcher.h"
#include "io/checksum.h"
#include "lzma2/blockstreamreader.h"
#include "lzma2/lzma2block.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using binpatch::ByteSink;
using binpatch::ByteSource;
using namespace binpatch_test;

namespace {

// One control entry: x output bytes are old bytes plus diff bytes, then y bytes are copied from
// the extra region, then z is added to the old position.
struct Triple {
    std::int32_t x, y, z;
};

// Parts of a hand-built diff. newSize is written to the prefix independently of the triples, so
// cases can make the two disagree on purpose.
struct DiffParts {
    std::uint32_t newSize = 0;
    std::vector<Triple> control;
    Bytes diff;
    Bytes extra;
};

// Encodes each triple as three signed varints in x, y, z order, with no count or length in front.
// The control region's length comes from PlainBody or from its block.
Bytes ControlBytes(const std::vector<Triple>& triples)
{
    ByteSink sink;
    for (const Triple& t : triples)
        EXPECT_TRUE(sink.WriteVarInt32(t.x) && sink.WriteVarInt32(t.y) && sink.WriteVarInt32(t.z));
    return SinkBytes(sink);
}

// Builds the method-0 body: three unsigned varint lengths, then the control, diff and extra
// regions. Method 2 compresses exactly this body into one block.
Bytes PlainBody(const DiffParts& parts)
{
    const Bytes control = ControlBytes(parts.control);
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarUint32(static_cast<std::uint32_t>(control.size()))
                && sink.WriteVarUint32(static_cast<std::uint32_t>(parts.diff.size()))
                && sink.WriteVarUint32(static_cast<std::uint32_t>(parts.extra.size())));
    Bytes body = SinkBytes(sink);
    // The regions must follow in the same order as their lengths, or the applier would read the
    // wrong region under each length.
    for (const Bytes* region : {&control, &parts.diff, &parts.extra})
        body.insert(body.end(), region->begin(), region->end());
    return body;
}

// Writes the part every method shares: the method byte, raw, then the new size as a varint. Any
// header goes before this prefix.
Bytes Prefix(std::uint8_t method, std::uint32_t newSize)
{
    ByteSink sink;
    // The method byte is appended unencoded, so values such as 3 reach the applier's method check
    // unchanged.
    EXPECT_TRUE(sink.Append(&method, 1) && sink.WriteVarUint32(newSize));
    return SinkBytes(sink);
}

// Builds a complete method-0 diff without a header.
Bytes PlainDiff(const DiffParts& parts)
{
    return Concat(Prefix(0, parts.newSize), PlainBody(parts));
}

// Puts the eight-byte magic and a varint checksum in front of a diff. The applier compares this
// checksum with one computed over its output.
Bytes WithHeader(const Bytes& diff, std::uint32_t checksum)
{
    ByteSink sink;
    EXPECT_TRUE(sink.Append("QCDIFF10", 8) && sink.WriteVarUint32(checksum));
    return Concat(SinkBytes(sink), diff);
}

// Compresses the bytes into one LZMA2 block. Used for each region of method 1 and for the whole
// body of method 2.
Bytes Block(const Bytes& data)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
    return SinkBytes(sink);
}

// The concrete example: 10 20 30 with (3, 2, 0), diff 01 01 01, extra AA BB gives 11 21 31 AA BB.
const Bytes kOld = {0x10, 0x20, 0x30};
// The new size 5 is x 3 plus y 2, so the single triple covers the whole output.
const DiffParts kExample = {5, {{3, 2, 0}}, {1, 1, 1}, {0xAA, 0xBB}};
const Bytes kExampleResult = {0x11, 0x21, 0x31, 0xAA, 0xBB};

// One table entry. header tells ApplyDiff whether to expect the magic and checksum, and result is
// compared only when ok is true.
struct ApplyCase {
    const char* name;
    Bytes old;
    Bytes diff;
    bool header;
    bool ok;
    Bytes result;            // expected output when ok
    const char* message;     // expected error message when not ok, or null for none
};

// Table shared by VectorsAndBounds and by the streaming test. The streaming test keeps only the
// entries whose header flag is false.
std::vector<ApplyCase> ApplyCases()
{
    // Each old byte here equals its index, so the output shows which old positions were read when
    // the diff bytes are zero.
    const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The checksum is computed over the expected output, so header cases pass only if ApplyDiff
    // checksums what it wrote.
    const std::uint32_t exampleChecksum = binpatch::Checksum32(kExampleResult.data(), kExampleResult.size());
    // Worked example for the negative-z case: triple (5,0,0) copies old bytes 0 to 4 and leaves
    // the position at 5. Then (0,0,-5) moves it back to 0, and (3,0,0) copies 0, 1, 2, which gives
    // 0 1 2 3 4 0 1 2. A position equal to the old size (10) is still accepted when nothing is
    // read there.
    std::vector<ApplyCase> cases = {
        {"example, method 0", kOld, PlainDiff(kExample), false, true, kExampleResult, nullptr},
        {"example, method 1", kOld,
         Concat(Concat(Concat(Prefix(1, 5), Block(ControlBytes(kExample.control))), Block(kExample.diff)), Block(kExample.extra)),
         false, true, kExampleResult, nullptr},
        {"example, method 2", kOld, Concat(Prefix(2, 5), Block(PlainBody(kExample))), false, true, kExampleResult, nullptr},
        {"example with header", kOld, WithHeader(PlainDiff(kExample), exampleChecksum), true, true, kExampleResult, nullptr},
        {"unused diff and extra bytes, method 1", kOld,
         Concat(Concat(Concat(Prefix(1, 5), Block(ControlBytes(kExample.control))), Block({1, 1, 1, 7, 7})), Block({0xAA, 0xBB, 9})),
         false, true, kExampleResult, nullptr},
        {"new size 0 reads no control", kOld, PlainDiff({0, {}, {}, {}}), false, true, {}, nullptr},
        {"negative z moves the old index back", ten, PlainDiff({8, {{5, 0, 0}, {0, 0, -5}, {3, 0, 0}}, Bytes(8, 0), {}}),
         false, true, {0, 1, 2, 3, 4, 0, 1, 2}, nullptr},
        {"old index may stop at the end of the old data", ten,
         PlainDiff({3, {{0, 0, 10}, {0, 1, -10}, {2, 0, 0}}, {0, 0}, {0xEE}}), false, true, {0xEE, 0, 1}, nullptr},
        {"unused control triples are ignored", kOld,
         PlainDiff({5, {{3, 2, 0}, {1000, 1000, 1000}}, {1, 1, 1}, {0xAA, 0xBB}}), false, true, kExampleResult, nullptr},
        {"method 3", kOld, Concat(Prefix(3, 5), PlainBody(kExample)), false, false, {}, "Invalid compression method"},
        {"control ends before the new size", kOld, PlainDiff({6, {{3, 2, 0}}, {1, 1, 1, 1}, {0xAA, 0xBB}}),
         false, false, {}, "Corrupt patch reading control"},
        {"x passes the new size", kOld, PlainDiff({2, {{3, 0, 0}}, {1, 1, 1}, {}}), false, false, {}, "Corrupt patch"},
        {"y passes the new size", kOld, PlainDiff({4, {{3, 2, 0}}, {1, 1, 1}, {0xAA, 0xBB}}), false, false, {}, "Corrupt patch"},
        {"header magic wrong", kOld, Concat(ToBytes("QCDIFF11"), Bytes{0}), true, false, {}, "Corrupt patch header"},
        {"header magic short", kOld, ToBytes("QCDI"), true, false, {}, nullptr},
        {"header checksum unreadable", kOld, Concat(ToBytes("QCDIFF10"), Bytes{0x80}), true, false, {}, "Could not read crc"},
        {"header checksum mismatch", kOld, WithHeader(PlainDiff(kExample), exampleChecksum ^ 1), true, false, {}, "crc mismatch"},
        {"method byte missing", kOld, {}, false, false, {}, nullptr},
        {"new size missing", kOld, {0x00}, false, false, {}, nullptr},
        // Bounds the format leaves to the reader: all rejected without a defined message.
        {"negative x", kOld, PlainDiff({3, {{-1, 3, 0}}, {}, {1, 2, 3}}), false, false, {}, nullptr},
        {"negative y", kOld, PlainDiff({3, {{3, -1, 0}}, {1, 2, 3}, {}}), false, false, {}, nullptr},
        {"negative old index read", kOld, PlainDiff({1, {{0, 0, -1}, {1, 0, 0}}, {0}, {}}), false, false, {}, nullptr},
        // The old position must be inside the old data at every step, even when x is 0.
        {"negative old index, nothing read", ten, PlainDiff({2, {{0, 0, -4}, {0, 1, 4}, {1, 0, 0}}, {0}, {0xEE}}),
         false, false, {}, nullptr},
        {"old index past the old data, nothing read", ten,
         PlainDiff({2, {{0, 0, 100}, {0, 1, -100}, {1, 0, 0}}, {0}, {0xEE}}), false, false, {}, nullptr},
        {"old range exceeded", kOld, PlainDiff({4, {{4, 0, 0}}, {0, 0, 0, 0}, {}}), false, false, {}, nullptr},
        {"old range exceeded after a seek", kOld, PlainDiff({2, {{0, 0, 2}, {2, 0, 0}}, {0, 0}, {}}), false, false, {}, nullptr},
        {"x beyond the diff region", kOld, PlainDiff({3, {{3, 0, 0}}, {1, 1}, {9}}), false, false, {}, nullptr},
        {"y beyond the extra region", kOld, PlainDiff({3, {{1, 2, 0}}, {1, 1}, {9}}), false, false, {}, nullptr},
        {"new size beyond diff and extra", kOld, PlainDiff({1000000, {{3, 2, 0}}, {1, 1, 1}, {0xAA, 0xBB}}), false, false, {}, nullptr},
        {"new size of 4 GiB", kOld, Concat(Prefix(0, 0xFFFFFFFFu), {0, 0, 0}), false, false, {}, nullptr},
        {"method 0 lengths beyond the diff", kOld, Concat(Prefix(0, 5), {0x10, 0x10, 0x10, 1, 2}), false, false, {}, nullptr},
        {"method 0 lengths unreadable", kOld, Concat(Prefix(0, 5), {0x01, 0x80}), false, false, {}, nullptr},
        {"method 2 lengths beyond the block", kOld, Concat(Prefix(2, 5), Block({0x03, 0x03, 0x40, 2, 2, 0})), false, false, {}, nullptr},
        {"method 2 block longer than its regions", kOld, Concat(Prefix(2, 5), Block(Concat(PlainBody(kExample), {0}))),
         false, false, {}, nullptr},
        {"method 1 missing blocks", kOld, Concat(Prefix(1, 5), Block(ControlBytes(kExample.control))), false, false, {}, "Error read LZMA2 properties"},
    };
    return cases;
}

TEST(ApplyDiff, VectorsAndBounds)
{
    for (const ApplyCase& c : ApplyCases()) {
        LogCapture log;
        ByteSource old = SourceOf(c.old);
        ByteSource diff = SourceOf(c.diff);
        ByteSink output;
        // The old source is passed without a pointer, while the diff and output are pointers the
        // applier advances and fills.
        const bool ok = binpatch::ApplyDiff(old, &diff, &output, c.header);
        EXPECT_EQ(ok, c.ok) << c.name;
        // ApplyDiff must read the old data without consuming it, even when it fails.
        EXPECT_EQ(old.Remaining(), c.old.size()) << c.name << ": the old source must not move";
        if (c.ok) {
            EXPECT_EQ(SinkBytes(output), c.result) << c.name;
            // A successful apply consumes the whole diff, including region bytes and triples the
            // new size never reaches.
            EXPECT_TRUE(diff.Empty()) << c.name;
        } else if (c.message) {
            EXPECT_TRUE(log.Logged(c.message)) << c.name;
        }
        // Failures refuse impossible sizes before reserving memory for them.
        EXPECT_LE(output.Capacity(), 1u << 20) << c.name;
    }
}

// Builds a method-1 diff. The control block is passed already compressed, so callers can supply a
// specially built block, while the diff and extra regions are compressed here.
Bytes ThreeBlockDiff(std::uint32_t newSize, const Bytes& controlBlock, const Bytes& diff, const Bytes& extra)
{
    return Concat(Concat(Concat(Prefix(1, newSize), controlBlock), Block(diff)), Block(extra));
}

// The optional last argument of ApplyDiff is the new size the caller expects. kUnknownSize
// disables the check, and any other value must equal the prefix's 5.
TEST(ApplyDiff, ExpectedNewSizeIsCheckedBeforeAnythingIsDecoded)
{
    const Bytes example = ThreeBlockDiff(5, Block(ControlBytes(kExample.control)), kExample.diff, kExample.extra);
    // A control block of 2 GB whose end is corrupt: refused on the new size alone.
    const Bytes huge = ThreeBlockDiff(5, HighRatioBlock(ControlBytes(kExample.control), 1000, 28, true).block,
                                      kExample.diff, kExample.extra);
    struct Case {
        const Bytes* diff;
        std::int64_t expected;
        bool ok;
    };
    // Both 0 and a value above the diff's size fail, and the huge control block fails on the size
    // check without its damaged end being reached.
    const Case cases[] = {
        {&example, 5, true}, {&example, binpatch::kUnknownSize, true}, {&example, 4, false},
        {&example, 6, false}, {&example, 0, false}, {&huge, 4, false}, {&huge, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ByteSource old = SourceOf(kOld), diff = SourceOf(*c.diff);
        ByteSink output;
        EXPECT_EQ(binpatch::ApplyDiff(old, &diff, &output, false, c.expected), c.ok) << c.expected;
        if (c.ok) {
            EXPECT_EQ(SinkBytes(output), kExampleResult);
            continue;
        }
        // The log names the size read from the diff (5), not the expected value.
        EXPECT_TRUE(log.Logged("unexpected new size 5")) << c.expected;
        EXPECT_FALSE(log.Logged("Error uncompressing data")) << c.expected;
        // A capacity of 0 shows that nothing was reserved before the refusal.
        EXPECT_EQ(output.Capacity(), 0u) << c.expected;
    }
}

// Compressed regions are decoded as the control reads them: a diff found wrong at its first
// triple, or whose method-2 lengths do not fill its block, is refused without decoding the
// gigabytes its blocks declare (their damaged ends would be found otherwise).
TEST(ApplyDiff, CompressedRegionsStopAtTheFirstStructuralError)
{
    // Sixteen old bytes cover the copies of every case, so any failure comes from the triple or
    // the lengths, not from the old range.
    const Bytes old(16, 0x11);
    const std::uint32_t chunks = 1000;
    // The triple (8,0,0) copies 8 bytes, which exceeds the new size of 5 used below, so it is
    // rejected at the first triple.
    const Bytes tooLong = ControlBytes({{8, 0, 0}});
    // Method 2: the lengths (four bytes, one, one) and the control, nine bytes that pad to twelve,
    // then zeros, of which the last eight are the diff region.
    const std::uint32_t bodySize = 12 + 100 * kZeroChunkSize;
    // The control length is the body size minus the six length bytes and the eight diff bytes. So
    // the control region holds the triple and every zero except the last eight.
    const Bytes body = Concat(Concat(VarUint32(bodySize - 6 - 8), {8, 0}), tooLong);
    ASSERT_EQ(body.size(), 9u);
    struct Case {
        const char* name;
        Bytes diff;
        const char* message;
    };
    const Case cases[] = {
        {"method 1, first triple passes the new size",
         ThreeBlockDiff(5, HighRatioBlock(tooLong, chunks, 28, true).block, Bytes(8, 0), {}), "Corrupt patch"},
        {"method 2, first triple passes the new size", Concat(Prefix(2, 5), HighRatioBlock(body, 100, 28, true).block),
         "Corrupt patch"},
        {"method 2, lengths do not fill the block", Concat(Prefix(2, 0), HighRatioBlock({}, chunks, 28, true).block), nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ByteSource oldSource = SourceOf(old), diff = SourceOf(c.diff);
        ByteSink output;
        EXPECT_FALSE(binpatch::ApplyDiff(oldSource, &diff, &output, false)) << c.name;
        // The third case is not required to log any particular message.
        EXPECT_TRUE(!c.message || log.Logged(c.message)) << c.name;
        EXPECT_FALSE(log.Logged("Error uncompressing data")) << c.name;
        // Output may grow only a little (up to 64 KiB) before the structural error stops the
        // apply.
        EXPECT_LE(output.Capacity(), 1u << 16) << c.name;
    }

    // What the control leaves unread must still decode: a damaged end fails the diff.
    const Bytes unusedTail = Concat(Concat(Concat(Prefix(1, 5), Block(ControlBytes({{5, 0, 0}}))),
                                           HighRatioBlock({}, 2, 28, true).block),
                                    Block({}));
    LogCapture log;
    ByteSource oldSource = SourceOf(old), diff = SourceOf(unusedTail);
    ByteSink output;
    EXPECT_FALSE(binpatch::ApplyDiff(oldSource, &diff, &output, false));
    EXPECT_TRUE(log.Logged("Error uncompressing data"));
}

// Output is written in full before the checksum is compared, so a caller must discard the output
// whenever ApplyDiff returns false.
TEST(ApplyDiff, ChecksumMismatchIsFoundAfterTheOutputIsBuilt)
{
    const Bytes diffBytes = WithHeader(PlainDiff(kExample), 0x12345678);
    ByteSource old = SourceOf(kOld), diff = SourceOf(diffBytes);
    ByteSink output;
    LogCapture log;
    EXPECT_FALSE(binpatch::ApplyDiff(old, &diff, &output, true));
    EXPECT_TRUE(log.Logged("crc mismatch"));
    EXPECT_EQ(SinkBytes(output), kExampleResult);
}

// ApplyDiff appends to the output, and the new size counts bytes already there. With "XY" present
// and a new size of 5, only the three bytes of (3,0,0) are added.
TEST(ApplyDiff, BytesAlreadyInTheOutputCountTowardTheNewSize)
{
    ByteSink output;
    ASSERT_TRUE(output.Append("XY", 2));
    const Bytes diffBytes = PlainDiff({5, {{3, 0, 0}}, {0, 0, 0}, {}});
    ByteSource old = SourceOf(kOld), diff = SourceOf(diffBytes);
    ASSERT_TRUE(binpatch::ApplyDiff(old, &diff, &output, false));
    EXPECT_EQ(SinkBytes(output), Bytes({'X', 'Y', 0x10, 0x20, 0x30}));
}

// For method 0 and for method 2 alike, the diff source is left just past the diff, so the four
// tail bytes remain for whatever follows.
TEST(ApplyDiff, AdvancesPastTheDiffOnly)
{
    for (const Bytes& diffBytes : {PlainDiff(kExample), Concat(Prefix(2, 5), Block(PlainBody(kExample)))}) {
        const Bytes withTail = Concat(diffBytes, ToBytes("tail"));
        ByteSource old = SourceOf(kOld), diff = SourceOf(withTail);
        ByteSink output;
        ASSERT_TRUE(binpatch::ApplyDiff(old, &diff, &output, false));
        EXPECT_EQ(diff.Remaining(), 4u);
        EXPECT_EQ(SinkBytes(output), kExampleResult);
    }
}

// Old index 0 is the source's current position. After skipping two bytes, the example reads 10 20
// 30 as usual.
TEST(ApplyDiff, ReadsOldFromItsCurrentPosition)
{
    const Bytes old = {0xFF, 0xFF, 0x10, 0x20, 0x30};
    ByteSource oldSource = SourceOf(old);
    ASSERT_TRUE(oldSource.Skip(2));
    const Bytes diffBytes = PlainDiff(kExample);
    ByteSource diff = SourceOf(diffBytes);
    ByteSink output;
    ASSERT_TRUE(binpatch::ApplyDiff(oldSource, &diff, &output, false));
    EXPECT_EQ(SinkBytes(output), kExampleResult);
}

// Forwards the header flag and method unchanged and fails the test if generation fails.
Bytes Generate(const Bytes& old, const Bytes& newData, bool header, int method)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::GenerateDiff(SourceOf(old), SourceOf(newData), &sink, header, method));
    return SinkBytes(sink);
}

// Each of the three methods is tried with and without a header, six diffs in all, and each must
// rebuild newData exactly and be consumed fully.
void ExpectRoundTrip(const Bytes& old, const Bytes& newData, const std::string& what)
{
    for (int method : {0, 1, 2}) {
        for (bool header : {false, true}) {
            const Bytes diffBytes = Generate(old, newData, header, method);
            ByteSource oldSource = SourceOf(old), diff = SourceOf(diffBytes);
            ByteSink output;
            ASSERT_TRUE(binpatch::ApplyDiff(oldSource, &diff, &output, header)) << what << " method " << method;
            EXPECT_TRUE(diff.Empty()) << what;
            ASSERT_EQ(output.Length(), newData.size()) << what << " method " << method;
            EXPECT_TRUE(SinkBytes(output) == newData) << what << " method " << method;
        }
    }
}

TEST(GenerateDiff, RoundTripsRandomPairs)
{
    std::mt19937 random(20240229);
    for (int round = 0; round < 12; ++round) {
        // Rounds 0 to 2 use lengths 0, 7 and 14. Later rounds use 1000 to 120999 bytes.
        const std::size_t length = round < 3 ? round * 7 : 1000 + random() % 120000;
        Bytes old = RandomBytes(&random, length);
        // Repeated blocks inside the old data give the matcher equal suffixes to choose from.
        if (length > 5000)
            std::copy(old.begin(), old.begin() + 2000, old.begin() + 3000);
        const Bytes newData = Mutate(&random, old);
        ExpectRoundTrip(old, newData, "round " + std::to_string(round));
    }
    ExpectRoundTrip({}, ToBytes("all new"), "empty old");
    ExpectRoundTrip(ToBytes("all old"), {}, "empty new");
    ExpectRoundTrip(Bytes(50000, 0), Bytes(60000, 0), "runs of zeros");
}

// The suffixes of `data` in sorted order, a proper prefix before the longer suffix.
std::vector<std::int32_t> SortedSuffixes(const Bytes& data)
{
    // The suffixes are sorted by start offset. std::lexicographical_compare orders a proper prefix
    // before the longer sequence, which is the order the matcher is built with.
    std::vector<std::int32_t> suffixes(data.size());
    std::iota(suffixes.begin(), suffixes.end(), 0);
    std::sort(suffixes.begin(), suffixes.end(), [&](std::int32_t a, std::int32_t b) {
        return std::lexicographical_compare(data.begin() + a, data.end(), data.begin() + b, data.end());
    });
    return suffixes;
}

// Takes the first argument by value and appends to that copy.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SuffixMatcher, FindsTheLongestMatch)
{
    struct Case {
        const char* what;
        Bytes old;
        Bytes target;
        std::int64_t longest;
    };
    // For "text", the target "the mat is" matches "the mat" at old offset 15. The old data ends
    // there, so the length is 7.
    const Case cases[] = {
        // Every old suffix is a proper prefix of the target: the longest is the whole old data.
        {"run against a longer run and a byte", Bytes(1000, 0), Concat(Bytes(999, 0), {1}), 999},
        {"run against a run beyond it", Bytes(300, 7), Bytes(600, 7), 300},
        {"run and a larger byte", Concat(Bytes(500, 0), {1}), Concat(Bytes(500, 0), {1}), 501},
        {"run and a smaller byte", Concat(Bytes(500, 5), {1}), Concat(Bytes(200, 5), {1, 9}), 201},
        {"text", ToBytes("the cat sat on the mat"), ToBytes("the mat is"), 7},
        {"target below every suffix", ToBytes("bcd"), ToBytes("a"), 0},
        {"target above every suffix", ToBytes("abc"), ToBytes("zz"), 0},
        {"target shorter than its match", ToBytes("abcdef"), ToBytes("cd"), 2},
        {"first two bytes below every suffix", ToBytes("bcd"), ToBytes("ab"), 0},
        {"first two bytes only in the one-byte suffix", ToBytes("xa"), ToBytes("ab"), 1},
        {"one byte of old data", ToBytes("a"), ToBytes("ab"), 1},
        {"first two bytes in the last suffix only", ToBytes("zzab"), ToBytes("abc"), 2},
        {"first two bytes in the first suffix only", ToBytes("\x01\x02zz"), ToBytes("\x01\x02q"), 2},
    };
    for (const Case& c : cases) {
        const std::vector<std::int32_t> suffixes = SortedSuffixes(c.old);
        const binpatch::SuffixMatcher matcher(c.old.data(), static_cast<std::int64_t>(c.old.size()), suffixes.data());
        std::int64_t position = -1;
        const std::int64_t length =
            matcher.Longest(c.target.data(), static_cast<std::int64_t>(c.target.size()), &position);
        EXPECT_EQ(length, c.longest) << c.what;
        // A position inside the old data is required even when the match length is 0.
        ASSERT_GE(position, 0) << c.what;
        ASSERT_LE(position + length, static_cast<std::int64_t>(c.old.size())) << c.what;
        // Confirms that the reported position really holds the first length bytes of the target.
        EXPECT_TRUE(std::equal(c.target.begin(), c.target.begin() + length, c.old.begin() + position)) << c.what;
    }
}

// Against the longest match found by trying every old position, on data of few byte values, where
// many suffixes share their first bytes with the target and with one another.
TEST(SuffixMatcher, AgreesWithAnExhaustiveSearch)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        // Rounds cycle through 1 to 4 distinct byte values, and a single value makes every suffix
        // share every prefix.
        const int values = 1 + round % 4;
        auto draw = [&](std::size_t n) {
            Bytes bytes(n);
            for (std::uint8_t& b : bytes)
                b = static_cast<std::uint8_t>(random() % values);
            return bytes;
        };
        const Bytes old = draw(1 + random() % 300);
        const std::vector<std::int32_t> suffixes = SortedSuffixes(old);
        const binpatch::SuffixMatcher matcher(old.data(), static_cast<std::int64_t>(old.size()), suffixes.data());
        for (int t = 0; t < 20; ++t) {
            const Bytes target = draw(1 + random() % 40);
            // The exhaustive answer is the longest MatchLength over every old start offset. It
            // starts at 0 for targets found nowhere.
            std::int64_t best = 0;
            for (std::size_t at = 0; at < old.size(); ++at) {
                best = std::max(best, binpatch::MatchLength(old.data() + at, static_cast<std::int64_t>(old.size() - at),
                                                            target.data(), static_cast<std::int64_t>(target.size())));
            }
            std::int64_t position = -1;
            EXPECT_EQ(matcher.Longest(target.data(), static_cast<std::int64_t>(target.size()), &position), best)
                << "round " << round << ", target " << t;
        }
    }
}

// The search compares a bounded number of bytes per byte of input on long runs of one value, where
// a search that misses the long matches, or a scan that searches again at every byte of a run,
// compares a number that grows with the square of the run.
TEST(GenerateDiff, SearchWorkGrowsLinearlyOnRuns)
{
    const std::size_t n = 128 * 1024;
    std::mt19937 random(7);
    const Bytes code = RandomBytes(&random, 20000);
    struct Case {
        const char* what;
        Bytes old;
        Bytes newData;
    };
    const Case cases[] = {
        {"zeros, last byte changed", Bytes(n, 0), Concat(Bytes(n - 1, 0), {1})},
        {"zeros and a one, shifted", Concat(Bytes(n, 0), {1}), Concat(Bytes(n - 1, 0), {1, 0})},
        {"zeros and a one, shorter", Concat(Bytes(n, 0), {1}), Concat(Bytes(n / 2, 0), {1})},
        {"code, then zeros", Concat(code, Bytes(n, 0)), Concat(Mutate(&random, code), Bytes(n, 0))},
        {"code between runs", Concat(Concat(Bytes(n, 0xFF), code), Bytes(n, 0)),
         Concat(Concat(Bytes(n / 2, 0xFF), code), Bytes(n + 99, 0))},
    };
    for (const Case& c : cases) {
        // Each pair is also diffed with old and new swapped, so a long run may be in either input.
        for (const bool reversed : {false, true}) {
            const Bytes& old = reversed ? c.newData : c.old;
            const Bytes& newData = reversed ? c.old : c.newData;
            ByteSink diff;
            // GenerateDiff adds its comparison count to work through this optional last argument.
            std::uint64_t work = 0;
            ASSERT_TRUE(binpatch::GenerateDiff(SourceOf(old), SourceOf(newData), &diff, false, 0, &work)) << c.what;
            // Allows 64 comparisons per byte of both inputs together.
            EXPECT_LE(work, 64 * (old.size() + newData.size())) << c.what << (reversed ? " reversed" : "");
            // Reads the diff straight from the sink's buffer and length.
            ByteSource diffSource(diff.Buffer(), diff.Length());
            ByteSink output;
            ASSERT_TRUE(binpatch::ApplyDiff(SourceOf(old), &diffSource, &output, false)) << c.what;
            EXPECT_TRUE(SinkBytes(output) == newData) << c.what;
        }
    }
}

// Identical inputs (an executable that reassembles exactly) are one copy, found without a search;
// inputs that differ in their last byte only still need the search.
TEST(GenerateDiff, IdenticalInputsNeedNoSearch)
{
    std::mt19937 random(3);
    const Bytes data = RandomBytes(&random, 50000);
    Bytes changed = data;
    changed.back() ^= 1;
    for (const Bytes* newData : {&data, static_cast<const Bytes*>(&changed)}) {
        ByteSink diff;
        // The counter starts at 1, so the identical case passes only if GenerateDiff sets it to 0.
        std::uint64_t work = 1;
        ASSERT_TRUE(binpatch::GenerateDiff(SourceOf(data), SourceOf(*newData), &diff, false, 0, &work));
        // Work is 0 exactly when the new data is the old data itself.
        EXPECT_EQ(work == 0, newData == &data);
        ByteSource diffSource(diff.Buffer(), diff.Length());
        ByteSink output;
        ASSERT_TRUE(binpatch::ApplyDiff(SourceOf(data), &diffSource, &output, false));
        EXPECT_TRUE(SinkBytes(output) == *newData);
    }
}

// A real executable in two versions: xmlwf of expat 2.5.0-1+deb12u2 and +deb12u5.
const char kOldExecutable[] = BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u2";
const char kNewExecutable[] = BINPATCH_TEST_DATA "/xmlwf_2.5.0-1+deb12u5";

TEST(GenerateDiff, RoundTripsARealVersionPair)
{
    bool oldOk = false, newOk = false;
    const Bytes old = ReadFile(kOldExecutable, &oldOk);
    const Bytes newData = ReadFile(kNewExecutable, &newOk);
    ASSERT_TRUE(oldOk && newOk);
    ExpectRoundTrip(old, newData, "xmlwf");
    // The newer version diffs to much less than its own size, even compressed.
    ByteSink packed;
    ASSERT_TRUE(binpatch::WriteLzma2Block(newData.data(), newData.size(), &packed));
    // A method-1 diff must be under half the size of the new file compressed on its own.
    EXPECT_LT(Generate(old, newData, false, 1).size(), packed.Length() / 2);
    // Diffing the file against itself, with a header, costs under 200 bytes.
    EXPECT_LT(Generate(newData, newData, true, 1).size(), 200u);
}

// Walks a method-0 diff's control as an applier does and checks the format's limits at every
// triple read: the old position within the old data (also when x is 0), x and y within the new
// size; and that the generator writes no triple an applier would not read.
void ExpectTriplesWithinLimits(const Bytes& old, const Bytes& newData, const std::string& what)
{
    // Reads the method-0 prefix and the three lengths by hand, then reads the triples from the
    // control region only.
    const Bytes diffBytes = Generate(old, newData, false, 0);
    ByteSource diff = SourceOf(diffBytes);
    std::uint8_t method;
    std::uint32_t newSize, lengths[3];
    ASSERT_TRUE(diff.Read(&method, 1) && diff.ReadVarUint32(&newSize));
    ASSERT_TRUE(diff.ReadVarUint32(&lengths[0]) && diff.ReadVarUint32(&lengths[1]) && diff.ReadVarUint32(&lengths[2]));
    ByteSource control;
    ASSERT_TRUE(diff.ReadSubstream(lengths[0], &control));
    std::int64_t oldIndex = 0;
    std::uint64_t written = 0;
    int triples = 0;
    // Stops exactly when the written count reaches the new size, as the applier does. Any triple
    // left after that leaves the control non-empty.
    while (written < newSize) {
        std::int32_t x, y, z;
        ASSERT_TRUE(control.ReadVarInt32(&x) && control.ReadVarInt32(&y) && control.ReadVarInt32(&z)) << what;
        ASSERT_TRUE(x >= 0 && y >= 0) << what << " triple " << triples;
        // The old position is checked before every copy, including copies where x is 0.
        ASSERT_TRUE(oldIndex >= 0 && oldIndex + x <= static_cast<std::int64_t>(old.size()))
            << what << " triple " << triples << ": old index " << oldIndex << ", x " << x;
        written += static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y);
        ASSERT_LE(written, newSize) << what;
        // z applies after the x bytes are read, as in the applier.
        oldIndex += static_cast<std::int64_t>(x) + z;
        ++triples;
    }
    // A non-empty control region would mean the generator wrote triples no applier reads.
    EXPECT_TRUE(control.Empty()) << what;
}

TEST(GenerateDiff, KeepsEveryTripleWithinTheFormatsLimits)
{
    std::mt19937 random(99);
    for (int round = 0; round < 20; ++round) {
        Bytes old = RandomBytes(&random, 100 + random() % 20000);
        // Repeats and runs give the matcher many equal candidates and long backward extensions.
        if (round % 2)
            std::fill(old.begin() + old.size() / 3, old.begin() + old.size() / 2, 0x00);
        ExpectTriplesWithinLimits(old, Mutate(&random, old), "round " + std::to_string(round));
        ExpectTriplesWithinLimits(Mutate(&random, old), old, "reverse round " + std::to_string(round));
    }
    // These calls use the ReadFile overload without a success flag.
    const Bytes executable = ReadFile(kOldExecutable);
    const Bytes newer = ReadFile(kNewExecutable);
    ExpectTriplesWithinLimits(executable, newer, "xmlwf");
    ExpectTriplesWithinLimits(newer, executable, "xmlwf backwards");
    // Drops the first 1000 bytes, so every match in the new data lies further into the old data.
    ExpectTriplesWithinLimits(executable, Bytes(executable.begin() + 1000, executable.end()), "head cut");
    ExpectTriplesWithinLimits({}, ToBytes("all new"), "empty old");
    ExpectTriplesWithinLimits(ToBytes("all old"), {}, "empty new");
    ExpectTriplesWithinLimits(Bytes(5000, 7), Bytes(9000, 7), "runs");
}

TEST(GenerateDiff, RejectsUnknownMethods)
{
    ByteSink sink;
    // Only methods 0, 1 and 2 are accepted. Both 3 and -1 must fail.
    EXPECT_FALSE(binpatch::GenerateDiff(SourceOf(kOld), SourceOf(kOld), &sink, false, 3));
    EXPECT_FALSE(binpatch::GenerateDiff(SourceOf(kOld), SourceOf(kOld), &sink, false, -1));
}

// The bytes of a plain diff without header that no applier reads: those of the last triple's z,
// which would move the old position after the output is complete.
std::pair<std::size_t, std::size_t> LastZ(const Bytes& diffBytes)
{
    ByteSource diff = SourceOf(diffBytes);
    std::uint8_t method;
    std::uint32_t newSize, lengths[3];
    EXPECT_TRUE(diff.Read(&method, 1) && diff.ReadVarUint32(&newSize) && diff.ReadVarUint32(&lengths[0])
                && diff.ReadVarUint32(&lengths[1]) && diff.ReadVarUint32(&lengths[2]));
    std::uint64_t written = 0;
    std::size_t zStart = 0;
    while (written < newSize) {
        std::int32_t x, y, z;
        EXPECT_TRUE(diff.ReadVarInt32(&x) && diff.ReadVarInt32(&y));
        written += static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y);
        // The offset is taken from the bytes still remaining, after x and y and before z are read.
        zStart = diffBytes.size() - diff.Remaining();
        EXPECT_TRUE(diff.ReadVarInt32(&z));
    }
    return {zStart, diffBytes.size() - diff.Remaining()};
}

// Every truncation of a diff fails. Every damaged byte of a plain diff without header that an
// applier reads makes it fail or give another result; with a header, any damage fails or still
// gives exactly the new data, which the checksum sees to. Never a crash or a read outside the
// data (the sanitizer build sees to that).
TEST(ApplyDiff, TruncatedAndDamagedDiffsFailOrDiffer)
{
    std::mt19937 random(77);
    const Bytes old = RandomBytes(&random, 3000);
    const Bytes newData = Mutate(&random, old);
    struct Case {
        int method;
        bool header;
    };
    for (const Case c : {Case{0, false}, Case{0, true}, Case{1, true}, Case{2, true}}) {
        const std::string what = "method " + std::to_string(c.method) + (c.header ? " with header" : "");
        const Bytes diffBytes = Generate(old, newData, c.header, c.method);
        for (std::size_t cut = 0; cut < diffBytes.size(); ++cut) {
            // Every proper prefix is tried, from the empty diff up to one byte short.
            const Bytes truncated(diffBytes.begin(), diffBytes.begin() + static_cast<std::ptrdiff_t>(cut));
            ByteSource oldSource = SourceOf(old), diff = SourceOf(truncated);
            ByteSink output;
            EXPECT_FALSE(binpatch::ApplyDiff(oldSource, &diff, &output, c.header)) << what << " cut " << cut;
        }
        // With a header the pair stays empty, so every byte counts as read.
        const std::pair<std::size_t, std::size_t> unread = c.header ? std::pair<std::size_t, std::size_t>() : LastZ(diffBytes);
        int failures = 0;
        for (std::size_t at = 0; at < diffBytes.size(); ++at) {
            Bytes damaged = diffBytes;
            // XOR with a value from 1 to 255, so the damaged byte always changes.
            damaged[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
            ByteSource oldSource = SourceOf(old), diff = SourceOf(damaged);
            ByteSink output;
            if (!binpatch::ApplyDiff(oldSource, &diff, &output, c.header)) {
                ++failures;
                continue;
            }
            const bool same = SinkBytes(output) == newData;
            const bool read = at < unread.first || at >= unread.second;
            // With a header, a success must give exactly the new data. Without one, a success must
            // give other data unless the byte lies in the unread last z.
            EXPECT_TRUE(c.header ? same : !same || !read) << what << " byte " << at;
        }
        // At least one damaged byte must make the apply fail.
        EXPECT_GT(failures, 0) << what;
    }
}

// A diff as the stream of a body: decoded whole and applied to the joined old bytes, as the
// ensemble applier once did, or applied as it is decoded to the old bytes in two parts.
struct StreamResult {
    bool ok;
    Bytes output;
};

// Compresses the diff into one block, copies it out whole through CopyDiffStream with the largest
// bound, then applies it with ApplyDiff. Leftover diff bytes count as a failure, to match the
// stream's behavior.
StreamResult ApplyDecoded(const Bytes& old, const Bytes& diff)
{
    const Bytes block = Block(diff);
    binpatch::Lzma2BlockReader blockReader;
    EXPECT_TRUE(blockReader.Open(SourceOf(block)));
    binpatch::BlockStreamReader reader(&blockReader);
    ByteSink decoded, output;
    std::uint32_t newSize;
    if (!binpatch::CopyDiffStream(&reader, 0xFFFFFFFFu, &decoded, &newSize))
        return {false, {}};
    ByteSource diffSource(decoded.Buffer(), decoded.Length());
    const bool ok = binpatch::ApplyDiff(SourceOf(old), &diffSource, &output, false) && diffSource.Empty();
    return {ok, ok ? SinkBytes(output) : Bytes()};
}

// Same diff and block, but ApplyDiffStream reads the old data as two sources joined at split.
StreamResult ApplyStreamed(const Bytes& old, std::size_t split, const Bytes& diff)
{
    const Bytes block = Block(diff);
    binpatch::Lzma2BlockReader blockReader;
    EXPECT_TRUE(blockReader.Open(SourceOf(block)));
    binpatch::BlockStreamReader reader(&blockReader);
    ByteSink output;
    const bool ok = binpatch::ApplyDiffStream(&reader, 0xFFFFFFFFu, ByteSource(old.data(), split),
                                              ByteSource(old.data() + split, old.size() - split), &output);
    return {ok, ok ? SinkBytes(output) : Bytes()};
}

TEST(ApplyDiffStream, AgreesWithTheDecodedDiffWhereverTheOldBytesAreSplit)
{
    std::mt19937 random(11);
    std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> inputs;
    // Header cases are left out, since the stream appliers take no header flag.
    for (const ApplyCase& c : ApplyCases()) {
        if (!c.header)
            inputs.push_back({c.name, {c.old, c.diff}});
    }
    // Generated diffs whose copies cross the place where the old bytes are split.
    for (int i = 0; i < 4; ++i) {
        // Old bytes use seven values. Every 13th byte of the new data is changed by 1+i, and nine
        // 0xEE bytes are inserted at offset 40, so copies cross the splits.
        Bytes old(300 + 50 * i), fresh;
        std::generate(old.begin(), old.end(), [&] { return static_cast<std::uint8_t>(random() % 7); });
        fresh = old;
        for (std::size_t j = 0; j < fresh.size(); j += 13)
            fresh[j] = static_cast<std::uint8_t>(fresh[j] + 1 + i);
        fresh.insert(fresh.begin() + 40, 9, 0xEE);
        inputs.push_back({"generated " + std::to_string(i), {old, Generate(old, fresh, false, 0)}});
    }
    for (const auto& input : inputs) {
        const Bytes& old = input.second.first;
        const StreamResult expected = ApplyDecoded(old, input.second.second);
        // The step is a sixteenth of the old size but at least 1, so split 0 is always tried and
        // empty old data is tried once.
        for (std::size_t split = 0; split <= old.size(); split += std::max<std::size_t>(1, old.size() / 16)) {
            LogCapture log;
            const StreamResult streamed = ApplyStreamed(old, split, input.second.second);
            EXPECT_EQ(streamed.ok, expected.ok) << input.first << ", split at " << split;
            EXPECT_EQ(streamed.output, expected.output) << input.first << ", split at " << split;
        }
    }
}

TEST(ApplyDiffStream, RefusesANewSizeAboveItsBoundBeforeDecodingMore)
{
    const Bytes block = Block(PlainDiff(kExample));
    binpatch::Lzma2BlockReader blockReader;
    ASSERT_TRUE(blockReader.Open(SourceOf(block)));
    binpatch::BlockStreamReader reader(&blockReader);
    ByteSink output;
    // The bound of 4 is below the example's new size of 5, so the stream is refused with nothing
    // reserved in the output.
    EXPECT_FALSE(binpatch::ApplyDiffStream(&reader, 4, SourceOf(kOld), ByteSource(), &output));
    EXPECT_EQ(output.Capacity(), 0u);
}

} // namespace
