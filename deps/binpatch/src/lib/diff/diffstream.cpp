#include "diff/diffstream.h"

#include "diff/diff.h"

namespace binpatch {

namespace {

// A control triple takes at most three five-byte values, and a writer emits at most two triples
// per byte of output and one more.
std::uint64_t MaxControlLength(std::uint32_t newSize)
{
    return 15 * (2 * std::uint64_t(newSize) + 2);
}

// LZMA2 stores data it cannot compress with three bytes of header per 64 KiB; a block adds its
// own header. Regions of a compressed diff are what a plain one holds.
std::uint64_t MaxCompressedLength(std::uint32_t newSize)
{
    const std::uint64_t plain = 16 + MaxControlLength(newSize) + newSize;
    return 2 * plain + 256;
}

} // namespace

bool CopyDiffStream(BlockStreamReader* reader, std::uint64_t maxNewSize, ByteSink* diff, std::uint32_t* newSize)
{
    const std::uint64_t streamLength = reader->StreamLeft();
    std::uint8_t method;
    if (!reader->ReadByte(&method, diff) || method > DiffMethod_OneBlock || !reader->ReadVarUint32(newSize, diff)
        || *newSize > maxNewSize)
        return false;
    if (method == DiffMethod_Plain) {
        std::uint32_t lengths[3];
        for (std::uint32_t& length : lengths) {
            if (!reader->ReadVarUint32(&length, diff))
                return false;
        }
        const std::uint64_t head = streamLength - reader->StreamLeft();
        if (head + lengths[0] + lengths[1] + lengths[2] != streamLength || lengths[0] > MaxControlLength(*newSize)
            || std::uint64_t(lengths[1]) + lengths[2] > *newSize)
            return false;
    } else if (streamLength > MaxCompressedLength(*newSize)) {
        return false;
    }
    return reader->CopyRest(diff);
}

} // namespace binpatch
