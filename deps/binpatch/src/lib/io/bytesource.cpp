/*
 * Reads raw bytes, base-128 varints and zigzag signed varints from a borrowed range, moving
 * m_Current only when a read succeeds.
 */
#include "io/bytesource.h"

#include "io/bytesink.h"

#include <cstring>

namespace binpatch {

void ByteSource::Init(const std::uint8_t* data, std::size_t length)
{
    m_Start = data;
    m_Current = data;
    // Null data gives an empty range, whatever length is passed.
    m_End = data ? data + length : data;
}

void ByteSource::Init(const ByteSink& sink)
{
    Init(sink.Buffer(), sink.Length());
}

bool ByteSource::Read(void* destination, std::size_t n)
{
    if (n > Remaining())
        return false;
    if (n != 0)
        std::memcpy(destination, m_Current, n);
    m_Current += n;
    return true;
}

bool ByteSource::ReadLongVarUint32(std::uint32_t* out)
{
    std::uint32_t value = 0;
    // Scanning with the copy p means that a truncated or overlong value leaves the position
    // untouched.
    const std::uint8_t* p = m_Current;
    for (int shift = 0; shift < 35; shift += 7) {
        if (p == m_End)
            return false;
        const std::uint8_t byte = *p++;
        // A continuation bit on the fifth byte is rejected, so at most five bytes are read.
        if (shift == 28 && (byte & 0x80))
            return false;
        value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            m_Current = p;
            *out = value;
            return true;
        }
    }
    return false;
}

bool ByteSource::ReadVarInt32(std::int32_t* out)
{
    std::uint32_t u;
    if (!ReadVarUint32(&u))
        return false;
    // Undoes the zigzag folding: 3 becomes ~1, which is -2.
    const std::uint32_t folded = (u & 1) ? ~(u >> 1) : (u >> 1);
    *out = static_cast<std::int32_t>(folded);
    return true;
}

bool ByteSource::Skip(std::size_t n)
{
    if (n > Remaining())
        return false;
    m_Current += n;
    return true;
}

bool ByteSource::ReadSubstream(std::size_t n, ByteSource* out)
{
    if (n > Remaining())
        return false;
    // The substream views these same bytes without copying them, so it lives only as long as they
    // do.
    out->Init(m_Current, n);
    m_Current += n;
    return true;
}

} // namespace binpatch
