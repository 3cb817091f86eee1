/*
 * Keeps a malloc-owned byte buffer with 32-bit length and capacity, grown by realloc. An
 * allocation failure frees the buffer and sets the capacity to kFailedCapacity, which Failed tests
 * and which makes every later Reserve and Append return false. Append doubles the capacity until
 * the bytes fit, and the varint writers encode straight into the tail when five bytes are spare.
 * In-place writers pair Tail and Spare with Extend.
 */
#include "io/bytesink.h"

#include "io/memoryadvice.h"
#include "io/outofmemory.h"
#include "log.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <new>

namespace binpatch {

ByteSink::ByteSink(ByteSink&& other) noexcept
    : m_Data(other.m_Data), m_Length(other.m_Length), m_Capacity(other.m_Capacity)
{
    other.m_Data = nullptr;
    other.m_Length = 0;
    other.m_Capacity = 0;
}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept
{
    if (this != &other) {
        // This sink's own buffer is freed before it takes the other's, so it is not leaked.
        Release();
        m_Data = other.m_Data;
        m_Length = other.m_Length;
        m_Capacity = other.m_Capacity;
        other.m_Data = nullptr;
        other.m_Length = 0;
        other.m_Capacity = 0;
    }
    return *this;
}

void ByteSink::Release()
{
    std::free(m_Data);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
}

bool ByteSink::Reserve(std::size_t n)
{
    // Capping at kMaxSize keeps any real capacity below kFailedCapacity, so a live sink never
    // reads as failed.
    if (Failed() || n > kMaxSize)
        return false;
    if (n <= m_Capacity)
        return true;
    // Requests smaller than kInitialCapacity are rounded up to it, so tiny reserves still get 256
    // bytes.
    const std::size_t size = n < kInitialCapacity ? kInitialCapacity : n;
    // Large blocks grow by remapping their pages rather than by copying them.
    void* data = std::realloc(m_Data, size);
    if (!data) {
        Release();
        m_Capacity = kFailedCapacity;
        LogOutOfMemory("a buffer", size);
        return false;
    }
    m_Data = static_cast<std::uint8_t*>(data);
    m_Capacity = static_cast<std::uint32_t>(size);
    AdviseHugePages(m_Data, size);
    return true;
}

bool ByteSink::Append(const void* data, std::size_t n)
{
    // Comparing against kMaxSize - m_Length avoids overflowing m_Length + n.
    if (Failed() || n > kMaxSize - m_Length)
        return false;
    if (n == 0)
        return true;
    const std::size_t needed = m_Length + n;
    if (m_Capacity - m_Length < n) {
        std::size_t capacity = m_Capacity == 0 ? kInitialCapacity : m_Capacity;
        // For example, capacity 256 and needed 1000 go 512, then 1024; past half of kMaxSize the
        // step jumps straight to kMaxSize, so the loop ends.
        while (capacity < needed)
            capacity = capacity > kMaxSize / 2 ? kMaxSize : capacity * 2;
        if (!Reserve(capacity))
            return false;
    }
    std::memcpy(m_Data + m_Length, data, n);
    m_Length += static_cast<std::uint32_t>(n);
    return true;
}

bool ByteSink::Append(ByteSink* other)
{
    if (other == this || other->Failed())
        return false;
    // Into an empty sink the other's storage moves instead of being copied, unless this sink
    // was made larger for more to come.
    if (m_Length == 0 && !Failed() && other->m_Capacity >= m_Capacity) {
        // After the swap, the other sink holds this sink's empty old buffer, which Release frees.
        std::swap(m_Data, other->m_Data);
        std::swap(m_Length, other->m_Length);
        std::swap(m_Capacity, other->m_Capacity);
        other->Release();
        return true;
    }
    if (!Append(other->Buffer(), other->Length()))
        return false;
    other->Release();
    return true;
}

bool ByteSink::WriteVarUint32(std::uint32_t value)
{
    // Tables are written value by value: with room for the longest form, write in place.
    const bool room = !Failed() && m_Capacity - m_Length >= 5;
    // Five bytes is the longest form of a 32-bit value: 5 × 7 = 35 bits.
    std::uint8_t bytes[5];
    std::uint8_t* out = room ? m_Data + m_Length : bytes;
    std::size_t n = 0;
    // Seven bits per byte, low group first, with the high bit marking that more follow: 300 gives
    // 0xAC 0x02.
    while (value >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    if (!room)
        return Append(bytes, n);
    m_Length += static_cast<std::uint32_t>(n);
    return true;
}

bool ByteSink::WriteVarInt32(std::int32_t value)
{
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    // Zigzag folding puts small magnitudes of either sign into one byte: 0, -1, 1, -2 become 0, 1,
    // 2, 3.
    return WriteVarUint32(value >= 0 ? v << 1 : ~(v << 1));
}

void ByteSink::Extend(std::uint32_t n)
{
    CASTLOG_ASSERT(n <= Spare());
    m_Length += n;
}

void ByteSink::Truncate(std::uint32_t length)
{
    // Only shortens; a larger length leaves the contents as they are.
    if (length < m_Length)
        m_Length = length;
}

} // namespace binpatch
