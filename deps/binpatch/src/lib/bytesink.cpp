/*
 * A byte buffer that owns its heap storage and grows by doubling up to kMaxSize. Once an
 * allocation fails it stays failed, its contents are dropped and later writes are refused. Callers
 * either Append copies, or Reserve space, fill it and then Extend the length. The varint writers
 * build on Append.
 */
#include "bytesink.h"

#include "log.h"

#include <cstring>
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
    delete[] m_Data;
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
}

// On failure the sink is released and marked failed through kFailedCapacity, losing what it held.
// A request below kInitialCapacity still allocates kInitialCapacity.
bool ByteSink::Reserve(std::size_t n)
{
    if (Failed() || n > kMaxSize)
        return false;
    if (n <= m_Capacity)
        return true;
    const std::size_t size = n < kInitialCapacity ? kInitialCapacity : n;
    std::uint8_t* data = new (std::nothrow) std::uint8_t[size];
    if (!data) {
        Release();
        m_Capacity = kFailedCapacity;
        return false;
    }
    if (m_Length != 0)
        std::memcpy(data, m_Data, m_Length);
    delete[] m_Data;
    m_Data = data;
    m_Capacity = static_cast<std::uint32_t>(size);
    return true;
}

bool ByteSink::Append(const void* data, std::size_t n)
{
    if (Failed() || n > kMaxSize - m_Length)
        return false;
    if (n == 0)
        return true;
    const std::size_t needed = m_Length + n;
    // Grows by doubling, capped at kMaxSize. A capacity of 64 that must hold 200 bytes becomes
    // 128, then 256.
    if (m_Capacity - m_Length < n) {
        std::size_t capacity = m_Capacity == 0 ? kInitialCapacity : m_Capacity;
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
    if (!Append(other->Buffer(), other->Length()))
        return false;
    // other is emptied only after the copy succeeded.
    other->Release();
    return true;
}

bool ByteSink::WriteVarUint32(std::uint32_t value)
{
    std::uint8_t bytes[5];
    std::size_t n = 0;
    // Seven bits at a time, low first, with the high bit marking that more follow: 300 becomes
    // 0xAC 0x02.
    while (value >= 0x80) {
        bytes[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<std::uint8_t>(value);
    return Append(bytes, n);
}

bool ByteSink::WriteVarInt32(std::int32_t value)
{
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    // Zigzag encoding keeps small negatives short: 0, -1, 1 and -2 become 0, 1, 2 and 3.
    return WriteVarUint32(value >= 0 ? v << 1 : ~(v << 1));
}

void ByteSink::Extend(std::uint32_t n)
{
    CASTLOG_ASSERT(n <= Spare());
    m_Length += n;
}

void ByteSink::Truncate(std::uint32_t length)
{
    // Truncate only shortens; a larger length leaves the sink as it is.
    if (length < m_Length)
        m_Length = length;
}

} // namespace binpatch
