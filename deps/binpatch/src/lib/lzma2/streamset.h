#ifndef BINPATCH_STREAMSET_H
#define BINPATCH_STREAMSET_H

#include "io/bytesink.h"
#include "io/bytesource.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

constexpr std::uint32_t kMaxStreams = 10;
constexpr std::uint32_t kStreamSetMagic = 20090218;

// Up to ten parallel streams parsed from one byte string; the streams view that string.
class ByteSourceSet {
public:
    bool Init(const std::uint8_t* data, std::size_t length);
    // Parses the source's remaining bytes without advancing the source.
    bool Init(const ByteSource& source);
    // Takes a nested set from this set's streams, advancing them.
    bool ReadSet(ByteSourceSet* inner);
    ByteSource* stream(std::size_t i) { return i < m_Count ? &m_Streams[i] : nullptr; }
    std::uint32_t Count() const { return m_Count; }
    // True when every stream of the set is fully consumed.
    bool Empty() const;

private:
    void Clear();

    std::uint32_t m_Count = kMaxStreams;
    ByteSource m_Streams[kMaxStreams];
};

class ByteSinkSet {
public:
    // A set of `count` streams; readers take up to ten.
    explicit ByteSinkSet(std::uint32_t count = kMaxStreams) : m_Count(count < kMaxStreams ? count : kMaxStreams) {}

    // Writes the linear form (magic, count, lengths, contents) and releases the streams.
    bool CopyTo(ByteSink* sink);
    // Writes the inner set's lengths to stream 0 and its streams behind this set's streams.
    bool WriteSet(ByteSinkSet* inner);
    ByteSink* stream(std::size_t i) { return i < m_Count ? &m_Streams[i] : nullptr; }
    std::uint32_t Count() const { return m_Count; }

private:
    std::uint32_t m_Count = kMaxStreams;
    ByteSink m_Streams[kMaxStreams];
};

} // namespace binpatch

#endif
