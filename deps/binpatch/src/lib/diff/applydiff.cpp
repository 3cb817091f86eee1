#include "diff/diff.h"

#include "io/checksum.h"
#include "log.h"
#include "lzma2/lzma2block.h"

#include <algorithm>
#include <cstring>

namespace binpatch {

namespace {

constexpr char kDiffMagic[8] = {'Q', 'C', 'D', 'I', 'F', 'F', '1', '0'};

// Unless the caller vouches for the new size, the output is reserved for at most this much at
// first and grows as it is written: a small diff that declares gigabytes does not get them.
constexpr std::uint32_t kMaxUnvouchedReserve = 64u << 20;

// The bytes of one region: a part of the diff itself, or a stretch of an LZMA2 block that is
// decoded as it is read, so that no region is ever held in memory as a whole.
class RegionReader {
public:
    void InitPlain(const ByteSource& plain)
    {
        m_Plain = plain;
        m_IsBlock = false;
    }

    // The region is the whole data of the block at the source's position.
    bool OpenBlock(const ByteSource& source)
    {
        m_IsBlock = true;
        m_Skip = 0;
        m_ChecksEnd = true;
        if (!m_Block.Open(source))
            return false;
        m_Length = m_Block.Remaining();
        return true;
    }

    // Narrows an opened block region, before anything is read, to `length` bytes from `offset`.
    // Only a region whose reader is asked to check the block's end decodes it to the end.
    void Narrow(std::uint32_t offset, std::uint32_t length, bool checksEnd)
    {
        m_Skip = offset;
        m_Length = length;
        m_ChecksEnd = checksEnd;
    }

    std::size_t BlockLength() const { return m_Block.BlockLength(); }
    bool IsPlain() const { return !m_IsBlock; }
    const ByteSource& Plain() const { return m_Plain; }

    std::uint64_t Remaining() const { return m_IsBlock ? m_Length : m_Plain.Remaining(); }

    // Copies exactly n bytes to `out`, or fails without a partial result being counted.
    bool ReadTo(std::uint8_t* out, std::uint32_t n)
    {
        if (!m_IsBlock) {
            const std::uint8_t* bytes = m_Plain.Buffer();
            if (!m_Plain.Skip(n))
                return false;
            if (n != 0)
                std::memcpy(out, bytes, n);
            return true;
        }
        if (n > m_Length || !ReachStart() || !m_Block.Read(out, n))
            return false;
        m_Length -= n;
        return true;
    }

    // A block must still decode completely, even where the control left bytes unused.
    bool Finish() { return !m_IsBlock || !m_ChecksEnd || (ReachStart() && m_Block.Finish()); }

private:
    bool ReachStart()
    {
        if (m_Skip != 0 && !m_Block.Skip(m_Skip))
            return false;
        m_Skip = 0;
        return true;
    }

    ByteSource m_Plain;
    Lzma2BlockReader m_Block;
    bool m_IsBlock = false;
    bool m_ChecksEnd = false;
    std::uint32_t m_Skip = 0;
    std::uint32_t m_Length = 0;
};

// Decodes a VarUint32 from at least five readable bytes with the rules of ByteSource; returns
// the position after it, or null when the fifth byte has bit 7 set.
inline const std::uint8_t* DecodeVarUint32(const std::uint8_t* p, std::uint32_t* out)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        value |= static_cast<std::uint32_t>(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) {
            *out = value;
            return p + i + 1;
        }
    }
    return nullptr;
}

inline const std::uint8_t* DecodeVarInt32(const std::uint8_t* p, std::int32_t* out)
{
    std::uint32_t u = 0;
    p = DecodeVarUint32(p, &u);
    *out = static_cast<std::int32_t>((u & 1) ? ~(u >> 1) : (u >> 1));
    return p;
}

// Reads the control triples of a region: in place from a plain region, through a buffer from a
// block. A crafted control region can hold a billion triples, so reading one is kept cheap.
class ControlReader {
public:
    explicit ControlReader(RegionReader* region) : m_Region(region)
    {
        if (region->IsPlain()) {
            m_Next = region->Plain().Buffer();
            m_End = m_Next + region->Plain().Remaining();
        }
    }

    bool ReadTriple(std::int32_t* x, std::int32_t* y, std::int32_t* z)
    {
        if (m_End - m_Next < kMaxTripleLength && !Refill())
            return false;
        if (m_End - m_Next >= kMaxTripleLength) {
            const std::uint8_t* p = DecodeVarInt32(m_Next, x);
            p = p ? DecodeVarInt32(p, y) : nullptr;
            p = p ? DecodeVarInt32(p, z) : nullptr;
            if (!p)
                return false;
            m_Next = p;
            return true;
        }
        ByteSource rest(m_Next, static_cast<std::size_t>(m_End - m_Next));
        if (!rest.ReadVarInt32(x) || !rest.ReadVarInt32(y) || !rest.ReadVarInt32(z))
            return false;
        m_Next = rest.Buffer();
        return true;
    }

private:
    static constexpr std::ptrdiff_t kMaxTripleLength = 15;

    // Moves what is left to the front of the buffer and fills the rest from a block region.
    bool Refill()
    {
        if (m_Region->IsPlain() || m_Region->Remaining() == 0)
            return true;
        const std::size_t kept = static_cast<std::size_t>(m_End - m_Next);
        if (kept != 0)
            std::memmove(m_Buffer, m_Next, kept);
        const std::uint32_t n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof(m_Buffer) - kept, m_Region->Remaining()));
        if (!m_Region->ReadTo(m_Buffer + kept, n))
            return false;
        m_Next = m_Buffer;
        m_End = m_Buffer + kept + n;
        return true;
    }

    RegionReader* m_Region;
    const std::uint8_t* m_Next = nullptr;
    const std::uint8_t* m_End = nullptr;
    std::uint8_t m_Buffer[1 << 14];
};

struct Regions {
    RegionReader control;
    RegionReader diff;
    RegionReader extra;
};

// Method 0: three lengths, then the three regions, all within the diff.
bool ReadPlainRegions(ByteSource* diff, Regions* regions)
{
    ByteSource cursor = *diff;
    std::uint32_t lengths[3];
    for (std::uint32_t& length : lengths) {
        if (!cursor.ReadVarUint32(&length))
            return false;
    }
    ByteSource control, diffRegion, extra;
    if (!cursor.ReadSubstream(lengths[0], &control) || !cursor.ReadSubstream(lengths[1], &diffRegion)
        || !cursor.ReadSubstream(lengths[2], &extra))
        return false;
    regions->control.InitPlain(control);
    regions->diff.InitPlain(diffRegion);
    regions->extra.InitPlain(extra);
    *diff = cursor;
    return true;
}

// Method 1: one block per region.
bool ReadBlockRegions(ByteSource* diff, Regions* regions)
{
    ByteSource cursor = *diff;
    for (RegionReader* region : {&regions->control, &regions->diff, &regions->extra}) {
        if (!region->OpenBlock(cursor) || !cursor.Skip(region->BlockLength()))
            return false;
    }
    *diff = cursor;
    return true;
}

// Method 2: one block holding a method-0 body. Its three lengths must account for exactly the
// block's data; each region then gets a decoder of its own, which skips to the region's start
// when it is first read, since the control reads the three regions in step.
bool ReadBodyBlockRegions(ByteSource* diff, Regions* regions)
{
    Lzma2BlockReader header;
    if (!header.Open(*diff))
        return false;
    const std::uint32_t declared = header.Remaining();
    std::uint32_t lengths[3];
    for (std::uint32_t& length : lengths) {
        if (!header.ReadVarUint32(&length))
            return false;
    }
    const std::uint32_t headerLength = declared - header.Remaining();
    if (std::uint64_t(headerLength) + lengths[0] + lengths[1] + lengths[2] != declared)
        return false;
    RegionReader* parts[] = {&regions->control, &regions->diff, &regions->extra};
    std::uint32_t offset = headerLength;
    for (int i = 0; i < 3; ++i) {
        if (!parts[i]->OpenBlock(*diff))
            return false;
        // The extra region ends the block; its reader checks that the block ends there.
        parts[i]->Narrow(offset, lengths[i], i == 2);
        offset += lengths[i];
    }
    return diff->Skip(header.BlockLength());
}

bool ReadRegions(int method, ByteSource* diff, Regions* regions)
{
    switch (method) {
    case DiffMethod_Plain:
        return ReadPlainRegions(diff, regions);
    case DiffMethod_ThreeBlocks:
        return ReadBlockRegions(diff, regions);
    case DiffMethod_OneBlock:
        return ReadBodyBlockRegions(diff, regions);
    default:
        return false;
    }
}

// Makes room for n more bytes of a result that ends at `limit`.
bool MakeRoom(ByteSink* output, std::uint32_t n, std::uint32_t limit)
{
    if (n <= output->Spare())
        return true;
    const std::uint64_t doubled = std::uint64_t(output->Capacity()) * 2;
    return output->Reserve(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(doubled, output->Length() + n)));
}

// Appends x diff bytes, each added modulo 256 to the old byte at the same offset.
bool AppendSum(RegionReader* diff, const std::uint8_t* old, std::uint32_t x, ByteSink* output)
{
    std::uint8_t* out = output->Tail();
    if (!diff->ReadTo(out, x))
        return false;
    AddDiffBytes(out, old, x);
    output->Extend(x);
    return true;
}

bool AppendExtra(RegionReader* extra, std::uint32_t y, ByteSink* output)
{
    if (!extra->ReadTo(output->Tail(), y))
        return false;
    output->Extend(y);
    return true;
}

bool RunControl(const ByteSource& old, Regions* regions, std::uint32_t newSize, ByteSink* output)
{
    ControlReader control(&regions->control);
    const std::int64_t oldLength = static_cast<std::int64_t>(old.Remaining());
    std::int64_t oldIndex = 0;
    while (output->Length() < newSize) {
        std::int32_t x, y, z;
        if (!control.ReadTriple(&x, &y, &z)) {
            CASTLOG_ERROR << "Corrupt patch reading control";
            return false;
        }
        if (x < 0 || y < 0)
            return false;
        // The old position must lie within the old data at every step, even one that reads
        // nothing from it: other appliers of the format refuse such diffs too.
        if (oldIndex < 0 || oldIndex + x > oldLength)
            return false;
        // While the output is short of the new size, an empty step cannot pass it.
        if (x != 0) {
            if (static_cast<std::uint64_t>(output->Length()) + static_cast<std::uint32_t>(x) > newSize) {
                CASTLOG_ERROR << "Corrupt patch";
                return false;
            }
            if (!MakeRoom(output, static_cast<std::uint32_t>(x), newSize)
                || !AppendSum(&regions->diff, old.Buffer() + oldIndex, static_cast<std::uint32_t>(x), output))
                return false;
        }
        if (y != 0) {
            if (static_cast<std::uint64_t>(output->Length()) + static_cast<std::uint32_t>(y) > newSize) {
                CASTLOG_ERROR << "Corrupt patch";
                return false;
            }
            if (!MakeRoom(output, static_cast<std::uint32_t>(y), newSize)
                || !AppendExtra(&regions->extra, static_cast<std::uint32_t>(y), output))
                return false;
        }
        // |x + z| < 2^32 per step, and at most 2^32 steps fit in a 32-bit control region: the
        // 64-bit index cannot overflow.
        oldIndex += static_cast<std::int64_t>(x) + z;
    }
    return regions->control.Finish() && regions->diff.Finish() && regions->extra.Finish();
}

} // namespace

void AddDiffBytes(std::uint8_t* out, const std::uint8_t* old, std::uint32_t n)
{
    // Eight bytes at a time, the carry kept inside each byte.
    constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
    std::uint32_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, out + i, 8);
        std::memcpy(&b, old + i, 8);
        const std::uint64_t sum = ((a & kLow) + (b & kLow)) ^ ((a ^ b) & ~kLow);
        std::memcpy(out + i, &sum, 8);
    }
    for (; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(out[i] + old[i]);
}

bool ApplyDiff(const ByteSource& old, ByteSource* diff, ByteSink* output, bool expectHeader,
               std::int64_t expectedNewSize)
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
    const bool vouched = expectedNewSize >= 0;
    if (vouched && newSize != expectedNewSize) {
        CASTLOG_ERROR << "unexpected new size " << newSize;
        return false;
    }
    Regions regions;
    if (!ReadRegions(method, &cursor, &regions))
        return false;
    // Every output byte comes from the diff or the extra region: a new size beyond them cannot
    // be reached, so it is refused before any memory is reserved for it.
    const std::uint64_t reachable = std::uint64_t(output->Length()) + regions.diff.Remaining() + regions.extra.Remaining();
    if (newSize > reachable)
        return false;
    const std::uint64_t reserve = vouched ? newSize : std::min<std::uint64_t>(newSize, std::uint64_t(output->Length()) + kMaxUnvouchedReserve);
    if (reserve > output->Length() && !output->Reserve(reserve))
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
