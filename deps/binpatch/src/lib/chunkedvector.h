#ifndef BINPATCH_CHUNKEDVECTOR_H
#define BINPATCH_CHUNKEDVECTOR_H

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace binpatch {

// A vector in fixed chunks of 16 Ki elements: growing never copies or holds the old storage
// beside the new, elements never move, and the chunks are large enough that freeing them gives
// the memory back to the system at once. Allocation failures are results, not exceptions.
template <class T>
class ChunkedVector {
public:
    static constexpr std::size_t kChunkBits = 14;
    static constexpr std::size_t kChunkSize = std::size_t(1) << kChunkBits;

    bool push_back(const T& value)
    {
        if ((m_Size & (kChunkSize - 1)) == 0) {
            std::unique_ptr<T[]> chunk(new (std::nothrow) T[kChunkSize]);
            if (!chunk)
                return false;
            try {
                m_Chunks.push_back(std::move(chunk));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        (*this)[m_Size++] = value;
        return true;
    }

    T& operator[](std::size_t i) { return m_Chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }
    const T& operator[](std::size_t i) const { return m_Chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }
    T& back() { return (*this)[m_Size - 1]; }
    std::size_t size() const { return m_Size; }
    bool empty() const { return m_Size == 0; }
    void clear()
    {
        m_Chunks.clear();
        m_Size = 0;
    }
    void swap(ChunkedVector& other)
    {
        m_Chunks.swap(other.m_Chunks);
        std::swap(m_Size, other.m_Size);
    }
    // Frees the chunk that holds element i; for readers that are done with everything before it.
    void ReleaseChunkOf(std::size_t i) { m_Chunks[i >> kChunkBits].reset(); }

private:
    std::vector<std::unique_ptr<T[]>> m_Chunks;
    std::size_t m_Size = 0;
};

} // namespace binpatch

#endif
