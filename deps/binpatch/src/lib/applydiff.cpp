#include "diff.h"

#include "checksum.h"
#include "log.h"
#include "lzma2block.h"

#include <cstring>

namespace binpatch {

namespace {

constexpr char kDiffMagic[8] = {'Q', 'C', 'D', 'I', 'F', 'F', '1', '0'};

// The diff and extra bytes come from a plain region or from an LZMA2 block that is decoded as
// it is read, so that a large region is never held in memory as a whole.
class RegionReader {
public:
    void Init(const ByteSource& plain)
    {
        m_Plain = plain;
        m_Block = nullptr;
    }
    void Init(Lzma2BlockReader* block) { m_Block = block; }

    std::uint64_t Remaining() const { return m_Block ? m_Block->Remaining() : m_Plain.Remaining(); }

    // Copies exactly n bytes to `out`, or fails without a partial result being counted.
    bool ReadTo(std::uint8_t* out, std::uint32_t n)
    {
        if (m_Block)
            return m_Block->Read(out, n);
        const std::uint8_t* bytes = m_Plain.Buffer();
        if (!m_Plain.Skip(n))
            return false;
        if (n != 0)
            std::memcpy(out, bytes, n);
        return true;
    }

    // A block must still decode completely, even where the control left bytes unused.
    bool Finish() { return m_Block ? m_Block->Finish() : true; }

private:
    ByteSource m_Plain;
    Lzma2BlockReader* m_Block = nullptr;
};

struct Regions {
    ByteSource control;
    RegionReader diff;
    RegionReader extra;
    ByteSink decoded; // the control region of method 1, the whole body of method 2
    Lzma2BlockReader diffBlock;
    Lzma2BlockReader extraBlock;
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
    ByteSource diff, extra;
    if (!cursor.ReadSubstream(lengths[0], &regions->control) || !cursor.ReadSubstream(lengths[1], &diff)
        || !cursor.ReadSubstream(lengths[2], &extra))
        return false;
    regions->diff.Init(diff);
    regions->extra.Init(extra);
    *body = cursor;
    return true;
}

bool ReadRegions(int method, ByteSource* diff, Regions* regions)
{
    ByteSource cursor = *diff;
    switch (method) {
    case DiffMethod_Plain:
        if (!ReadPlainRegions(&cursor, regions))
            return false;
        break;
    case DiffMethod_ThreeBlocks:
        if (!ReadLzma2Block(&cursor, &regions->decoded))
            return false;
        regions->control.Init(regions->decoded);
        if (!regions->diffBlock.Open(cursor) || !cursor.Skip(regions->diffBlock.BlockLength()))
            return false;
        if (!regions->extraBlock.Open(cursor) || !cursor.Skip(regions->extraBlock.BlockLength()))
            return false;
        regions->diff.Init(&regions->diffBlock);
        regions->extra.Init(&regions->extraBlock);
        break;
    case DiffMethod_OneBlock: {
        if (!ReadLzma2Block(&cursor, &regions->decoded))
            return false;
        ByteSource body(regions->decoded.Buffer(), regions->decoded.Length());
        if (!ReadPlainRegions(&body, regions))
            return false;
        break;
    }
    default:
        return false;
    }
    *diff = cursor;
    return true;
}

// Appends x diff bytes, each added modulo 256 to the old byte at the same offset.
bool AppendSum(RegionReader* diff, const std::uint8_t* old, std::uint32_t x, ByteSink* output)
{
    if (x > output->Spare())
        return false;
    std::uint8_t* out = output->Tail();
    if (!diff->ReadTo(out, x))
        return false;
    for (std::uint32_t i = 0; i < x; ++i)
        out[i] = static_cast<std::uint8_t>(out[i] + old[i]);
    output->Extend(x);
    return true;
}

bool AppendExtra(RegionReader* extra, std::uint32_t y, ByteSink* output)
{
    if (y > output->Spare() || !extra->ReadTo(output->Tail(), y))
        return false;
    output->Extend(y);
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
        const std::uint8_t* oldBytes = x > 0 ? old.Buffer() + oldIndex : old.Buffer();
        if (!AppendSum(&regions->diff, oldBytes, static_cast<std::uint32_t>(x), output))
            return false;
        if (static_cast<std::uint64_t>(output->Length()) + static_cast<std::uint32_t>(y) > newSize) {
            CASTLOG_ERROR << "Corrupt patch";
            return false;
        }
        if (!AppendExtra(&regions->extra, static_cast<std::uint32_t>(y), output))
            return false;
        // |x + z| < 2^32 per step, and at most 2^32 steps fit in a 32-bit control region: the
        // 64-bit index cannot overflow.
        oldIndex += static_cast<std::int64_t>(x) + z;
    }
    return regions->diff.Finish() && regions->extra.Finish();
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
