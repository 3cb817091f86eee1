#ifndef BINPATCH_UINT32VECTOR_H
#define BINPATCH_UINT32VECTOR_H

#include <cstddef>
#include <cstdint>

namespace binpatch {

// A growable table of 32-bit values that never throws: it starts at 64 elements, doubles, and
// holds at most 0x3FFFFFFF. After a failed allocation it is empty and every later growth fails.
class Uint32Vector {
public:
    static constexpr std::size_t kMaxSize = 0x3FFFFFFF;

    Uint32Vector() = default;
    ~Uint32Vector();
    Uint32Vector(const Uint32Vector&) = delete;
    Uint32Vector& operator=(const Uint32Vector&) = delete;

    bool push_back(std::uint32_t value)
    {
        if (m_Size == m_Capacity && !Grow(m_Size + 1))
            return false;
        m_Data[m_Size++] = value;
        return true;
    }
    // Grows to n elements, filling new ones with `fill`; never shrinks.
    bool resize(std::size_t n, std::uint32_t fill);
    bool reserve(std::size_t n);
    void clear() { m_Size = 0; }

    std::size_t size() const { return m_Size; }
    bool empty() const { return m_Size == 0; }
    bool failed() const { return m_Failed; }
    std::uint32_t& operator[](std::size_t i) { return m_Data[i]; }
    std::uint32_t operator[](std::size_t i) const { return m_Data[i]; }
    std::uint32_t& back() { return m_Data[m_Size - 1]; }
    std::uint32_t* begin() { return m_Data; }
    std::uint32_t* end() { return m_Data + m_Size; }
    const std::uint32_t* begin() const { return m_Data; }
    const std::uint32_t* end() const { return m_Data + m_Size; }

private:
    bool Grow(std::size_t needed);

    std::uint32_t* m_Data = nullptr;
    std::size_t m_Size = 0;
    std::size_t m_Capacity = 0;
    bool m_Failed = false;
};

} // namespace binpatch

#endif
