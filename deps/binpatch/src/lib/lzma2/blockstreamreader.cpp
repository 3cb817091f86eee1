/*
 * Keeps reads inside the current stream of an Lzma2BlockReader. Every read passes through Decode,
 * which checks and lowers m_StreamLeft. Through Kept, a failing block reader or sink sets
 * m_Broken, while a read past the stream only returns false.
 */
#include "lzma2/blockstreamreader.h"

#include "io/bytesource.h"

#include <algorithm>

namespace binpatch {

bool BlockStreamReader::ReadVarUint32(std::uint32_t* value, ByteSink* copy)
{
    std::uint8_t bytes[5];
    std::size_t n = 0;
    // Stops after the first byte without its high bit, or after five bytes. ByteSource then judges
    // the value, and only an accepted value is copied.
    do {
        if (!Decode(&bytes[n], 1))
            return false;
    } while ((bytes[n++] & 0x80) && n < sizeof(bytes));
    ByteSource source(bytes, n);
    return source.ReadVarUint32(value) && (!copy || Kept(copy->Append(bytes, n)));
}

bool BlockStreamReader::ReadByte(std::uint8_t* value, ByteSink* copy)
{
    return Decode(value, 1) && Kept(copy->Append(value, 1));
}

bool BlockStreamReader::Copy(std::uint32_t length, ByteSink* sink)
{
    if (length > m_StreamLeft)
        return false;
    constexpr std::uint32_t kPiece = 1u << 20;
    while (length > 0) {
        const std::uint32_t n = std::min(kPiece, length);
        // Reserves the larger of length plus piece and twice the capacity, capped at kMaxSize; for
        // example, an empty sink given a 1 MiB piece reserves 1 MiB.
        if (sink->Spare() < n) {
            const std::uint64_t grown =
                std::max<std::uint64_t>(std::uint64_t(sink->Length()) + n, std::uint64_t(sink->Capacity()) * 2);
            if (!Kept(sink->Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, ByteSink::kMaxSize)))))
                return false;
        }
        if (!Decode(sink->Tail(), n))
            return false;
        sink->Extend(n);
        length -= n;
    }
    return true;
}

bool BlockStreamReader::SkipRest()
{
    if (!m_Block->Skip(m_StreamLeft))
        return Kept(false);
    m_StreamLeft = 0;
    return true;
}

bool BlockStreamReader::Decode(std::uint8_t* out, std::uint32_t n)
{
    // Overrunning the stream is a fault of the data, so m_Broken stays unset.
    if (n > m_StreamLeft)
        return false;
    if (!m_Block->Read(out, n))
        return Kept(false);
    m_StreamLeft -= n;
    return true;
}

bool ReadStreamSetHeader(BlockStreamReader* reader, StreamSetHeader* header)
{
    std::uint32_t magic;
    if (!reader->ReadVarUint32(&magic) || magic != kStreamSetMagic)
        return false;
    if (!reader->ReadVarUint32(&header->count) || header->count > kMaxStreams)
        return false;
    // Summed in 64 bits so that large lengths cannot wrap. The sum must equal what is left of the
    // stream after the header's own bytes.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < header->count; ++i) {
        if (!reader->ReadVarUint32(&header->lengths[i]))
            return false;
        total += header->lengths[i];
    }
    return total == reader->StreamLeft();
}

} // namespace binpatch
