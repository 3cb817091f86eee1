/*
 * Checks that crafted LZMA2 blocks declaring gigabytes of output, whether unpacked as containers
 * or applied as diffs, end in their expected success or failure within a small memory bound and
 * leave no target file. Applies runs a diff against a fixed old file, and Container wraps a block
 * in a container header.
 */
#include "container/container.h"
#include "diff/diff.h"
#include "lzma2/lzma2block.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using binpatch::ByteSink;
using binpatch::ByteSource;
using namespace binpatch_test;

namespace {

bool Applies(const Bytes& diffBytes)
{
    // The old file is always sixteen zero bytes, so the cases differ only in their diff.
    const Bytes old(16, 0);
    ByteSource oldSource = SourceOf(old), diff = SourceOf(diffBytes);
    ByteSink output;
    return binpatch::ApplyDiff(oldSource, &diff, &output, false);
}

Bytes Container(std::uint32_t directive, const Bytes& block)
{
    // The header is the magic, a checksum of zero and the directive, each as a VarUint32, and the
    // block follows unchanged.
    return Concat(Concat(Concat(VarUint32(binpatch::kContainerMagic), VarUint32(0)), VarUint32(directive)), block);
}

// Inputs of a few hundred KB that are valid LZMA2 of gigabytes fail, or succeed, within a bounded
// address space: nothing reserves what they declare, and structural errors are found at once.
// The limit is observable only without the sanitizer, which reserves terabytes of shadow memory.
TEST(BoundedDecoding, HighRatioInputsStayWithinTheirBounds)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit cannot hold under AddressSanitizer";
#endif
    TempDir dir;
    const CraftedBlock gigabyte = HighRatioBlock({}, 512, binpatch::kMaxLzma2DictionaryProperty);
    Bytes oversizedDictionary = gigabyte.block;
    // Byte 0 of a block is its dictionary property, and the first case names the value 40 a 4 GiB
    // dictionary.
    oversizedDictionary[0] = 40;
    WriteFile(dir.Path("dictionary"), Container(1, oversizedDictionary));
    WriteFile(dir.Path("plain"), Container(1, gigabyte.block));
    WriteFile(dir.Path("disassembled"), Container(2, gigabyte.block));
    const std::string target = dir.Path("target");
    auto unpacks = [&](const char* name, std::int64_t expectedSize) {
        return binpatch::UnpackContainer(dir.Path(name).c_str(), target.c_str(), expectedSize);
    };
    // A control region of 300 MB: zero triples up to its end.
    const CraftedBlock control = HighRatioBlock({}, 150, binpatch::kMaxLzma2DictionaryProperty);
    // A block of its own: property 0, a declared size of 0, then the end-of-data control byte.
    const Bytes empty = {0x00, 0x00, 0x00};
    // A block declaring five bytes, held in one uncompressed chunk (control 0x01, stored size 4,
    // meaning 5 bytes) before the end byte.
    const Bytes fiveBytes = {0x00, 0x05, 0x01, 0x00, 0x04, 1, 2, 3, 4, 5, 0x00};
    const Bytes controlOnly = Concat(Concat(control.block, empty), empty);
    const Bytes controlAndExtra = Concat(Concat(control.block, empty), fiveBytes);

    struct Case {
        const char* name;
        std::function<bool()> run;
        bool ok;
    };
    const Case cases[] = {
        {"container asking for a 4 GiB dictionary", [&] { return unpacks("dictionary", binpatch::kUnknownSize); }, false},
        {"container of 1 GB, 4096 bytes expected", [&] { return unpacks("plain", 4096); }, false},
        {"disassembled container of 1 GB of zeros", [&] { return unpacks("disassembled", binpatch::kUnknownSize); }, false},
        {"method 1, control of zero triples, new size 5",
         [&] { return Applies(Concat(Concat(Bytes{0x01}, VarUint32(5)), controlAndExtra)); }, false},
        {"method 1, control of zero triples, new size 0",
         [&] { return Applies(Concat(Concat(Bytes{0x01}, VarUint32(0)), controlOnly)); }, true},
        {"method 2, new size 0, body of zeros", [&] { return Applies(Concat(Bytes{0x02, 0x00}, gigabyte.block)); }, false},
    };
    for (const Case& c : cases) {
        // A case passes only when its result matches ok within the 256 MiB bound, so a case
        // expected to fail also fails the check if it succeeds.
        EXPECT_TRUE(SucceedsWithin256MiB([&] { return c.run() == c.ok; })) << c.name;
        EXPECT_FALSE(FileExists(target)) << c.name;
    }
}

} // namespace
