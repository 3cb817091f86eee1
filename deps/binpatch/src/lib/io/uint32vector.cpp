/*
 * A table of 32-bit values grown with realloc: push_back and resize call Grow only when full, Grow
 * picks a doubled capacity, and reserve reallocates. A failed realloc frees the data and sets
 * m_Failed, after which reserve and Grow refuse every request.
 */
#include "io/uint32vector.h"

#include "io/memoryadvice.h"
#include "io/outofmemory.h"

#include <cstdlib>

namespace binpatch {

Uint32Vector::~Uint32Vector()
{
    std::free(m_Data);
}

bool Uint32Vector::reserve(std::size_t n)
{
    if (m_Failed || n > kMaxSize)
        return false;
    if (n <= m_Capacity)
        return true;
    // This cannot overflow: kMaxSize elements of four bytes fit even a 32-bit size_t.
    void* data = std::realloc(m_Data, n * sizeof(std::uint32_t));
    if (!data) {
        std::free(m_Data);
        m_Data = nullptr;
        m_Size = m_Capacity = 0;
        m_Failed = true;
        LogOutOfMemory("a table", n * sizeof(std::uint32_t));
        return false;
    }
    m_Data = static_cast<std::uint32_t*>(data);
    m_Capacity = n;
    AdviseHugePages(m_Data, n * sizeof(std::uint32_t));
    return true;
}

bool Uint32Vector::Grow(std::size_t needed)
{
    if (m_Failed || needed > kMaxSize)
        return false;
    // Example: from empty, a need of 100 goes 64 then 128; near the top the capacity is clamped to
    // kMaxSize rather than doubled past it.
    std::size_t capacity = m_Capacity == 0 ? 64 : m_Capacity;
    while (capacity < needed)
        capacity = capacity > kMaxSize / 2 ? kMaxSize : capacity * 2;
    return reserve(capacity);
}

bool Uint32Vector::resize(std::size_t n, std::uint32_t fill)
{
    if (n > m_Capacity && !Grow(n))
        return false;
    while (m_Size < n)
        m_Data[m_Size++] = fill;
    return true;
}

} // namespace binpatch
