#include "checksum.h"
#include "container.h"
#include "lzma2block.h"
#include "streamset.h"
#include "testsupport.h"

#include <gtest/gtest.h>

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

TEST_F(ContainerTest, UnpacksTheCheckedInFixture)
{
    // Written by this engine once; keeps the format from drifting.
    ASSERT_TRUE(binpatch::UnpackContainer(BINPATCH_TEST_DATA "/greeting.txt._lzma2_", dir.Path("out").c_str()));
    EXPECT_EQ(ReadFile(dir.Path("out")), ReadFile(BINPATCH_TEST_DATA "/greeting.txt"));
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
