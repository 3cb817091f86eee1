#ifndef BINPATCH_BYTESINK_H
#define BINPATCH_BYTESINK_H

#include <cstddef>
#include <cstdint>

namespace binpatch {

// An owned, growable byte buffer with 32-bit length. After an allocation failure the sink is
// empty and stays failed: every later append or reserve fails.
class ByteSink {
public:
    static constexpr std::uint32_t kFailedCapacity = 0xFFFFFFFFu;
    static constexpr std::uint32_t kMaxSize = 0xFFFFFFFEu;
    static constexpr std::uint32_t kInitialCapacity = 256;

    ByteSink() = default;
    ~ByteSink() { Release(); }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    ByteSink(ByteSink&& other) noexcept;
    ByteSink& operator=(ByteSink&& other) noexcept;

    bool Append(const void* data, std::size_t n);
    // Appends the other sink's bytes and releases it; on failure the other sink is untouched.
    bool Append(ByteSink* other);
    bool Reserve(std::size_t n);
    bool WriteVarUint32(std::uint32_t value);
    bool WriteVarInt32(std::int32_t value);
    void Release();

    std::uint32_t Length() const { return m_Length; }
    const std::uint8_t* Buffer() const { return m_Data; }
    std::uint8_t* Buffer() { return m_Data; }
    std::uint32_t Capacity() const { return Failed() ? 0 : m_Capacity; }
    bool Failed() const { return m_Capacity == kFailedCapacity; }

    // For writers that fill the reserved space in place (the LZMA2 codec): the free space behind
    // the contents, and the commit of bytes written there.
    std::uint8_t* Tail() { return m_Data + m_Length; }
    std::uint32_t Spare() const { return Failed() ? 0 : m_Capacity - m_Length; }
    void Extend(std::uint32_t n);
    void Truncate(std::uint32_t length);

private:
    std::uint8_t* m_Data = nullptr;
    std::uint32_t m_Length = 0;
    std::uint32_t m_Capacity = 0;
};

// The bytes WriteVarUint32 takes for the value.
inline std::uint32_t VarUint32Length(std::uint32_t value)
{
    std::uint32_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

} // namespace binpatch

#endif
