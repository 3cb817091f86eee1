#ifndef BINPATCH_CHUNKEDVECTOR_H
#define BINPATCH_CHUNKEDVECTOR_H

#include "io/outofmemory.h"

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace binpatch {

// A vector in fixed chunks of 4 Ki elements: growing never copies or holds the old storage
// beside the new, and elements never move. Chunks are mapped from the system directly rather
// than taken from the heap: a chunk costs resident memory only for the pages written, and
// freeing one gives it back at once, where the heap would keep it for reuse and let the peak
// of a long chain of tables pile up. Allocation failures are results, not exceptions.
template <class T>
class ChunkedVector {
    static_assert(std::is_trivially_destructible<T>::value, "chunks are unmapped without destructors");

public:
    static constexpr std::size_t kChunkBits = 12;
    static constexpr std::size_t kChunkSize = std::size_t(1) << kChunkBits;

    ChunkedVector() = default;
    ChunkedVector(const ChunkedVector&) = delete;
    ChunkedVector& operator=(const ChunkedVector&) = delete;
    ChunkedVector(ChunkedVector&&) = default;
    ChunkedVector& operator=(ChunkedVector&&) = default;

    bool push_back(const T& value)
    {
        if ((m_Size & (kChunkSize - 1)) == 0) {
            // A vector past its first chunk is a large one: its chunks are faulted in at once,
            // which costs far less than a fault per page.
            const int populate = m_Chunks.empty() ? 0 : MAP_POPULATE;
            void* address =
                ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
            if (address == MAP_FAILED) {
                LogOutOfMemory("a chunk", kChunkBytes);
                return false;
            }
            Chunk chunk(static_cast<T*>(address));
            try {
                m_Chunks.push_back(std::move(chunk));
            } catch (const std::bad_alloc&) {
                LogOutOfMemory("a chunk list", (m_Chunks.size() + 1) * sizeof(Chunk));
                return false;
            }
        }
        ::new (&(*this)[m_Size]) T(value);
        ++m_Size;
        return true;
    }

    T& operator[](std::size_t i) { return m_Chunks[i >> kChunkBits].get()[i & (kChunkSize - 1)]; }
    const T& operator[](std::size_t i) const { return m_Chunks[i >> kChunkBits].get()[i & (kChunkSize - 1)]; }
    T& back() { return (*this)[m_Size - 1]; }
    std::size_t size() const { return m_Size; }
    bool empty() const { return m_Size == 0; }
    void clear()
    {
        std::vector<Chunk>().swap(m_Chunks);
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
    static constexpr std::size_t kChunkBytes = kChunkSize * sizeof(T);

    struct Unmap {
        void operator()(T* chunk) const { ::munmap(chunk, kChunkBytes); }
    };
    using Chunk = std::unique_ptr<T, Unmap>;

    std::vector<Chunk> m_Chunks;
    std::size_t m_Size = 0;
};

} // namespace binpatch

#endif
