#ifndef BINPATCH_BYTESOURCE_H
#define BINPATCH_BYTESOURCE_H

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSink;

// A read cursor over bytes owned by someone else. Every read is bounds-checked and a failed
// read leaves the position where it was.
class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const std::uint8_t* data, std::size_t length) { Init(data, length); }

    void Init(const std::uint8_t* data, std::size_t length);
    void Init(const ByteSink& sink);

    bool Read(void* destination, std::size_t n);
    bool ReadVarUint32(std::uint32_t* out)
    {
        // Most values of the engine's tables fit in one byte.
        if (m_Current != m_End && *m_Current < 0x80) {
            *out = *m_Current++;
            return true;
        }
        return ReadLongVarUint32(out);
    }
    bool ReadVarInt32(std::int32_t* out);
    bool Skip(std::size_t n);
    bool ReadSubstream(std::size_t n, ByteSource* out);

    std::size_t Remaining() const { return static_cast<std::size_t>(m_End - m_Current); }
    const std::uint8_t* Buffer() const { return m_Current; }
    bool Empty() const { return m_Current == m_End; }

private:
    bool ReadLongVarUint32(std::uint32_t* out);

    const std::uint8_t* m_Start = nullptr;
    const std::uint8_t* m_End = nullptr;
    const std::uint8_t* m_Current = nullptr;
};

} // namespace binpatch

#endif
