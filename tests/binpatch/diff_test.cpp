#include "checksum.h"
#include "diff.h"
#include "lzma2block.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>

using binpatch::ByteSink;
using binpatch::ByteSource;
using namespace binpatch_test;

namespace {

struct Triple {
    std::int32_t x, y, z;
};

struct DiffParts {
    std::uint32_t newSize = 0;
    std::vector<Triple> control;
    Bytes diff;
    Bytes extra;
};

Bytes ControlBytes(const std::vector<Triple>& triples)
{
    ByteSink sink;
    for (const Triple& t : triples)
        EXPECT_TRUE(sink.WriteVarInt32(t.x) && sink.WriteVarInt32(t.y) && sink.WriteVarInt32(t.z));
    return SinkBytes(sink);
}

Bytes PlainBody(const DiffParts& parts)
{
    const Bytes control = ControlBytes(parts.control);
    ByteSink sink;
    EXPECT_TRUE(sink.WriteVarUint32(static_cast<std::uint32_t>(control.size()))
                && sink.WriteVarUint32(static_cast<std::uint32_t>(parts.diff.size()))
                && sink.WriteVarUint32(static_cast<std::uint32_t>(parts.extra.size())));
    Bytes body = SinkBytes(sink);
    for (const Bytes* region : {&control, &parts.diff, &parts.extra})
        body.insert(body.end(), region->begin(), region->end());
    return body;
}

Bytes Prefix(std::uint8_t method, std::uint32_t newSize)
{
    ByteSink sink;
    EXPECT_TRUE(sink.Append(&method, 1) && sink.WriteVarUint32(newSize));
    return SinkBytes(sink);
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes PlainDiff(const DiffParts& parts)
{
    return Concat(Prefix(0, parts.newSize), PlainBody(parts));
}

Bytes WithHeader(const Bytes& diff, std::uint32_t checksum)
{
    ByteSink sink;
    EXPECT_TRUE(sink.Append("QCDIFF10", 8) && sink.WriteVarUint32(checksum));
    return Concat(SinkBytes(sink), diff);
}

Bytes Block(const Bytes& data)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
    return SinkBytes(sink);
}

// The concrete example: 10 20 30 with (3, 2, 0), diff 01 01 01, extra AA BB gives 11 21 31 AA BB.
const Bytes kOld = {0x10, 0x20, 0x30};
const DiffParts kExample = {5, {{3, 2, 0}}, {1, 1, 1}, {0xAA, 0xBB}};
const Bytes kExampleResult = {0x11, 0x21, 0x31, 0xAA, 0xBB};

struct ApplyCase {
    const char* name;
    Bytes old;
    Bytes diff;
    bool header;
    bool ok;
    Bytes result;            // expected output when ok
    const char* message;     // expected error message when not ok, or null for none
};

std::vector<ApplyCase> ApplyCases()
{
    const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::uint32_t exampleChecksum = binpatch::Checksum32(kExampleResult.data(), kExampleResult.size());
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
        {"old index may leave the old data while nothing is read", ten,
         PlainDiff({2, {{0, 0, -4}, {0, 0, 100}, {0, 1, -96}, {1, 0, 0}}, {0}, {0xEE}}), false, true, {0xEE, 0}, nullptr},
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
        {"old range exceeded", kOld, PlainDiff({4, {{4, 0, 0}}, {0, 0, 0, 0}, {}}), false, false, {}, nullptr},
        {"old range exceeded after a seek", kOld, PlainDiff({2, {{0, 0, 2}, {2, 0, 0}}, {0, 0}, {}}), false, false, {}, nullptr},
        {"x beyond the diff region", kOld, PlainDiff({3, {{3, 0, 0}}, {1, 1}, {9}}), false, false, {}, nullptr},
        {"y beyond the extra region", kOld, PlainDiff({3, {{1, 2, 0}}, {1, 1}, {9}}), false, false, {}, nullptr},
        {"new size beyond diff and extra", kOld, PlainDiff({1000000, {{3, 2, 0}}, {1, 1, 1}, {0xAA, 0xBB}}), false, false, {}, nullptr},
        {"new size of 4 GiB", kOld, Concat(Prefix(0, 0xFFFFFFFFu), {0, 0, 0}), false, false, {}, nullptr},
        {"method 0 lengths beyond the diff", kOld, Concat(Prefix(0, 5), {0x10, 0x10, 0x10, 1, 2}), false, false, {}, nullptr},
        {"method 0 lengths unreadable", kOld, Concat(Prefix(0, 5), {0x01, 0x80}), false, false, {}, nullptr},
        {"method 2 lengths beyond the block", kOld, Concat(Prefix(2, 5), Block({0x03, 0x03, 0x40, 2, 2, 0})), false, false, {}, nullptr},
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
        const bool ok = binpatch::ApplyDiff(old, &diff, &output, c.header);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(old.Remaining(), c.old.size()) << c.name << ": the old source must not move";
        if (c.ok) {
            EXPECT_EQ(SinkBytes(output), c.result) << c.name;
            EXPECT_TRUE(diff.Empty()) << c.name;
        } else if (c.message) {
            EXPECT_TRUE(log.Logged(c.message)) << c.name;
        }
        // Failures refuse impossible sizes before reserving memory for them.
        EXPECT_LE(output.Capacity(), 1u << 20) << c.name;
    }
}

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

TEST(ApplyDiff, BytesAlreadyInTheOutputCountTowardTheNewSize)
{
    ByteSink output;
    ASSERT_TRUE(output.Append("XY", 2));
    const Bytes diffBytes = PlainDiff({5, {{3, 0, 0}}, {0, 0, 0}, {}});
    ByteSource old = SourceOf(kOld), diff = SourceOf(diffBytes);
    ASSERT_TRUE(binpatch::ApplyDiff(old, &diff, &output, false));
    EXPECT_EQ(SinkBytes(output), Bytes({'X', 'Y', 0x10, 0x20, 0x30}));
}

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

Bytes Generate(const Bytes& old, const Bytes& newData, bool header, int method)
{
    ByteSink sink;
    EXPECT_TRUE(binpatch::GenerateDiff(SourceOf(old), SourceOf(newData), &sink, header, method));
    return SinkBytes(sink);
}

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

// Real executables of this machine, in pairs of closely related programs.
const char* const kExecutablePairs[][2] = {
    {"/usr/bin/ls", "/usr/bin/dir"},
    {"/usr/bin/sha256sum", "/usr/bin/sha512sum"},
    {"/usr/bin/md5sum", "/usr/bin/sha256sum"},
    {"/usr/bin/cmp", "/usr/bin/diff"},
};

TEST(GenerateDiff, RoundTripsRealExecutables)
{
    int tested = 0;
    for (const auto& pair : kExecutablePairs) {
        bool oldOk = false, newOk = false;
        const Bytes old = ReadFile(pair[0], &oldOk);
        const Bytes newData = ReadFile(pair[1], &newOk);
        if (!oldOk || !newOk || old.empty() || newData.empty())
            continue;
        ExpectRoundTrip(old, newData, std::string(pair[0]) + " -> " + pair[1]);
        // A related program diffs to much less than its own size.
        EXPECT_LT(Generate(old, newData, false, 1).size(), newData.size() / 2) << pair[0];
        ++tested;
    }
    if (tested == 0)
        GTEST_SKIP() << "none of the executables is present";
}

TEST(GenerateDiff, DiffOfIdenticalDataIsTiny)
{
    bool ok = false;
    const Bytes data = ReadFile("/usr/bin/ls", &ok);
    if (!ok || data.empty())
        GTEST_SKIP() << "/usr/bin/ls is not present";
    EXPECT_LT(Generate(data, data, true, 1).size(), 200u);
}

TEST(GenerateDiff, RejectsUnknownMethods)
{
    ByteSink sink;
    EXPECT_FALSE(binpatch::GenerateDiff(SourceOf(kOld), SourceOf(kOld), &sink, false, 3));
    EXPECT_FALSE(binpatch::GenerateDiff(SourceOf(kOld), SourceOf(kOld), &sink, false, -1));
}

// Every truncation of a diff fails, and with a header any change either fails or still gives
// the new data exactly; none of them may read outside the data (the sanitizer build sees to it).
TEST(ApplyDiff, TruncatedAndDamagedDiffsAreSafe)
{
    std::mt19937 random(77);
    const Bytes old = RandomBytes(&random, 3000);
    const Bytes newData = Mutate(&random, old);
    for (int method : {0, 1, 2}) {
        const Bytes diffBytes = Generate(old, newData, true, method);
        for (std::size_t cut = 0; cut < diffBytes.size(); ++cut) {
            const Bytes truncated(diffBytes.begin(), diffBytes.begin() + static_cast<std::ptrdiff_t>(cut));
            ByteSource oldSource = SourceOf(old), diff = SourceOf(truncated);
            ByteSink output;
            EXPECT_FALSE(binpatch::ApplyDiff(oldSource, &diff, &output, true)) << "method " << method << " cut " << cut;
        }
        for (std::size_t at = 0; at < diffBytes.size(); ++at) {
            Bytes damaged = diffBytes;
            damaged[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
            ByteSource oldSource = SourceOf(old), diff = SourceOf(damaged);
            ByteSink output;
            if (binpatch::ApplyDiff(oldSource, &diff, &output, true)) {
                EXPECT_TRUE(SinkBytes(output) == newData) << "method " << method << " byte " << at;
            }
        }
    }
}

} // namespace
