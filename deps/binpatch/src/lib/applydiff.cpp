#include "diff.h"

#include "checksum.h"
#include "log.h"
#include "lzma2block.h"

#include <cstring>

namespace binpatch {

namespace {

constexpr char kDiffMagic[8] = {'Q', 'C', 'D', 'I', 'F', 'F', '1', '0'};

struct Regions {
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
    // Buffers that hold decoded regions for the LZMA2 methods.
    ByteSink decoded[3];
};

// Reads three lengths and takes the three regions that follow them, all within `body`.
bool ReadPlainRegions(ByteSource* body, Regions* regions)
{
    ByteSource cursor = *body;
    std::uint32_t lengths[3];
    for (std::uint32_t& length : lengths) {
        if (!cursor.ReadVarUint32(&length))
            return false;
    }
    if (!cursor.ReadSubstream(lengths[0], &regions->control) || !cursor.ReadSubstream(lengths[1], &regions->diff)
        || !cursor.ReadSubstream(lengths[2], &regions->extra))
        return false;
    *body = cursor;
    return true;
}

bool ReadRegions(int method, ByteSource* diff, Regions* regions)
{
    switch (method) {
    case DiffMethod_Plain:
        return ReadPlainRegions(diff, regions);
    case DiffMethod_ThreeBlocks: {
        ByteSource cursor = *diff;
        for (ByteSink& buffer : regions->decoded) {
            if (!ReadLzma2Block(&cursor, &buffer))
                return false;
        }
        regions->control.Init(regions->decoded[0]);
        regions->diff.Init(regions->decoded[1]);
        regions->extra.Init(regions->decoded[2]);
        *diff = cursor;
        return true;
    }
    case DiffMethod_OneBlock: {
        ByteSource cursor = *diff;
        if (!ReadLzma2Block(&cursor, &regions->decoded[0]))
            return false;
        ByteSource body(regions->decoded[0].Buffer(), regions->decoded[0].Length());
        if (!ReadPlainRegions(&body, regions))
            return false;
        *diff = cursor;
        return true;
    }
    default:
        return false;
    }
}

// Appends x bytes of the diff region, each added modulo 256 to the old byte at the same offset.
bool AppendSum(const std::uint8_t* diff, const std::uint8_t* old, std::uint32_t x, ByteSink* output)
{
    if (x > output->Spare())
        return false;
    std::uint8_t* out = output->Tail();
    for (std::uint32_t i = 0; i < x; ++i)
        out[i] = static_cast<std::uint8_t>(diff[i] + old[i]);
    output->Extend(x);
    return true;
}

bool RunControl(const ByteSource& old, Regions* regions, std::uint32_t newSize, ByteSink* output)
{
    const std::int64_t oldLength = static_cast<std::int64_t>(old.Remaining());
    std::int64_t oldIndex = 0;
    while (output->Length() < newSize) {
        std::int32_t x, y, z;
        if (!regions->control.ReadVarInt32(&x) || !regions->control.ReadVarInt32(&y)
            || !regions->control.ReadVarInt32(&z)) {
            CASTLOG_ERROR << "Corrupt patch reading control";
            return false;
        }
        if (x < 0 || y < 0)
            return false;
        // The old range [oldIndex, oldIndex + x) must lie inside the old data; an index outside
        // it is harmless only while nothing is read from it.
        if (x > 0 && (oldIndex < 0 || oldIndex + x > oldLength))
            return false;
        if (static_cast<std::uint64_t>(output->Length()) + static_cast<std::uint32_t>(x) > newSize) {
            CASTLOG_ERROR << "Corrupt patch";
            return false;
        }
        const std::uint8_t* diffBytes = regions->diff.Buffer();
        if (!regions->diff.Skip(static_cast<std::uint32_t>(x)))
            return false;
        const std::uint8_t* oldBytes = x > 0 ? old.Buffer() + oldIndex : old.Buffer();
        if (!AppendSum(diffBytes, oldBytes, static_cast<std::uint32_t>(x), output))
            return false;
        if (static_cast<std::uint64_t>(output->Length()) + static_cast<std::uint32_t>(y) > newSize) {
            CASTLOG_ERROR << "Corrupt patch";
            return false;
        }
        const std::uint8_t* extraBytes = regions->extra.Buffer();
        if (!regions->extra.Skip(static_cast<std::uint32_t>(y)) || !output->Append(extraBytes, static_cast<std::uint32_t>(y)))
            return false;
        // |x + z| < 2^32 per step, and at most 2^32 steps fit in a 32-bit control region: the
        // 64-bit index cannot overflow.
        oldIndex += static_cast<std::int64_t>(x) + z;
    }
    return true;
}

} // namespace

bool ApplyDiff(const ByteSource& old, ByteSource* diff, ByteSink* output, bool expectHeader)
{
    ByteSource cursor = *diff;
    std::uint32_t expectedChecksum = 0;
    if (expectHeader) {
        char magic[sizeof(kDiffMagic)];
        if (!cursor.Read(magic, sizeof(magic)))
            return false;
        if (std::memcmp(magic, kDiffMagic, sizeof(magic)) != 0) {
            CASTLOG_ERROR << "Corrupt patch header";
            return false;
        }
        if (!cursor.ReadVarUint32(&expectedChecksum)) {
            CASTLOG_ERROR << "Could not read crc";
            return false;
        }
    }
    std::uint8_t method;
    if (!cursor.Read(&method, 1))
        return false;
    if (method > DiffMethod_OneBlock) {
        CASTLOG_ERROR << "Invalid compression method";
        return false;
    }
    std::uint32_t newSize;
    if (!cursor.ReadVarUint32(&newSize))
        return false;
    Regions regions;
    if (!ReadRegions(method, &cursor, &regions))
        return false;
    // Every output byte comes from the diff or the extra region: a new size beyond them cannot
    // be reached, so it is refused before any memory is reserved for it.
    const std::uint64_t reachable = std::uint64_t(output->Length()) + regions.diff.Remaining() + regions.extra.Remaining();
    if (newSize > reachable)
        return false;
    if (std::uint64_t(output->Length()) + newSize > ByteSink::kMaxSize || !output->Reserve(output->Length() + newSize))
        return false;
    if (!RunControl(old, &regions, newSize, output))
        return false;
    if (expectHeader) {
        if (Checksum32(output->Buffer(), newSize) != expectedChecksum) {
            CASTLOG_ERROR << "crc mismatch";
            return false;
        }
    }
    *diff = cursor;
    return true;
}

} // namespace binpatch
