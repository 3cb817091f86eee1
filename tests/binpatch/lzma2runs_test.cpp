/*
 * Tests WriteLzma2BlockOfRuns, which compresses consecutive runs of one buffer, each with its own
 * Lzma2Profile, into a single LZMA2 block. It also tests CutLongRuns, which splits long Default
 * runs into parts. Every block is decoded both by ReadLzma2Block and by xz in raw mode, so xz must
 * be installed.
 */
#include "lzma2/lzma2block.h"
#include "lzma2/lzma2runs.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using binpatch::ByteSink;
using binpatch::Lzma2Profile;
using namespace binpatch_test;

TEST(Lzma2Runs, RunsEncodedApartFormOneBlockThatAnyDecoderReads)
{
    std::mt19937 random(7);
    const Bytes text = ToBytes(std::string(3000, 'x') + "some text that repeats, some text that repeats");
    const Bytes noise = RandomBytes(&random, 70000);
    // Mostly zeros with one nonzero value every 997 bytes; the cases pair it with the SparseDiff
    // profile.
    Bytes sparse(300000, 0);
    for (std::size_t i = 0; i < sparse.size(); i += 997)
        sparse[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::vector<Bytes> parts;
        std::vector<Lzma2Profile> profiles;
        // A region cut in parts for the threads: its parts keep its search depth.
        std::size_t region = 0;
    };
    const Case cases[] = {
        {{text, sparse, noise, text},
         {Lzma2Profile::Default, Lzma2Profile::SparseDiff, Lzma2Profile::Default, Lzma2Profile::Quick}},
        {{sparse}, {Lzma2Profile::SparseDiff}},
        {{Bytes(), text, Bytes()}, {Lzma2Profile::Default, Lzma2Profile::Default, Lzma2Profile::SparseDiff}},
        {{}, {}},
        {{sparse, sparse}, {Lzma2Profile::SparseDiff, Lzma2Profile::SparseDiff}, 2 * sparse.size()},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Bytes data;
        std::vector<binpatch::Lzma2Run> runs;
        // Runs list the part lengths in order over the concatenated data. Empty parts give
        // zero-length runs, and the fourth case has no runs at all, so its data is empty.
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            data = Concat(data, c.parts[i]);
            runs.push_back({c.parts[i].size(), c.profiles[i], c.region});
        }
        ByteSink block;
        ASSERT_TRUE(binpatch::WriteLzma2BlockOfRuns(data.data(), runs, &block));
        binpatch::ByteSource source(block.Buffer(), block.Length());
        ByteSink decoded;
        ASSERT_TRUE(binpatch::ReadLzma2Block(&source, &decoded));
        EXPECT_TRUE(source.Empty());
        EXPECT_TRUE(SinkBytes(decoded) == data);

        // xz reads the raw LZMA2 data behind the property byte and the size as well.
        binpatch::ByteSource raw(block.Buffer(), block.Length());
        std::uint8_t property;
        std::uint32_t size;
        ASSERT_TRUE(raw.Read(&property, 1) && raw.ReadVarUint32(&size));
        WriteFile(dir.Path("raw"), Bytes(raw.Buffer(), raw.Buffer() + raw.Remaining()));
        // The property byte and size are stripped, so xz is given a 64 MiB dictionary, the largest
        // that the block reader accepts.
        ASSERT_EQ(RunShell("xz -d -q --format=raw --lzma2=dict=64MiB -c " + Quote(dir.Path("raw")) + " > "
                           + Quote(dir.Path("out"))),
                  0);
        EXPECT_TRUE(ReadFile(dir.Path("out")) == data);
    }
}

TEST(Lzma2Runs, LongDefaultRunsAreCutInAnEvenNumberOfEqualParts)
{
    using binpatch::Lzma2Run;
    struct Case {
        std::vector<Lzma2Run> runs;
        std::size_t part;
        std::vector<std::size_t> lengths;
    };
    // Worked cuts with part 100: 101 becomes 51 + 50, and 201 becomes four parts, 51 + 50 + 50 +
    // 50, with the spare byte in the first part. 503 becomes six parts, five of 84 and one of 83,
    // and 250 becomes 63, 63, 62, 62. Runs of exactly 100 and 200 keep one and two parts,
    // zero-length runs stay, and a part size of 0 cuts nothing.
    const Case cases[] = {
        {{{100, Lzma2Profile::Default}}, 100, {100}},
        {{{101, Lzma2Profile::Default}}, 100, {51, 50}},
        {{{200, Lzma2Profile::Default}}, 100, {100, 100}},
        {{{201, Lzma2Profile::Default}}, 100, {51, 50, 50, 50}},
        {{{503, Lzma2Profile::Default}}, 100, {84, 84, 84, 84, 84, 83}},
        // Sparse regions keep their own cut; estimates are not worth one.
        {{{1000, Lzma2Profile::SparseDiff}, {1000, Lzma2Profile::Quick}}, 100, {1000, 1000}},
        {{{10, Lzma2Profile::Default}, {250, Lzma2Profile::Default}, {0, Lzma2Profile::Default}},
         100,
         {10, 63, 63, 62, 62, 0}},
        {{{1000, Lzma2Profile::Default}}, 0, {1000}},
    };
    for (const Case& c : cases) {
        const std::vector<Lzma2Run> cut = binpatch::CutLongRuns(c.runs, c.part);
        std::vector<std::size_t> lengths;
        for (const Lzma2Run& run : cut)
            lengths.push_back(run.length);
        EXPECT_EQ(lengths, c.lengths);
    }
}
