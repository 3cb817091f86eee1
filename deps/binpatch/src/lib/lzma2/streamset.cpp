/*
 * Parses and writes a container of up to ten parallel byte streams. Its linear form is a magic
 * number, a count, one length per stream, then the streams' bytes back to back. CopyTo writes that
 * form, and ByteSourceSet::Init parses it into views of the caller's buffer, so that buffer must
 * outlive the set. Sets nest: WriteSet puts an inner set's count and lengths at the front of this
 * set's stream 0, then appends inner stream i to outer stream i. ReadSet undoes that, so nested
 * sets are read in the order they were written.
 */
#include "lzma2/streamset.h"

namespace binpatch {

void ByteSourceSet::Clear()
{
    for (ByteSource& s : m_Streams)
        s.Init(nullptr, 0);
}

// Stream i views the slice of the bytes after the header that the i-th length gives it. A failure
// on the way leaves every stream empty.
bool ByteSourceSet::Init(const std::uint8_t* data, std::size_t length)
{
    Clear();
    ByteSource header(data, length);
    std::uint32_t magic, count;
    if (!header.ReadVarUint32(&magic) || magic != kStreamSetMagic)
        return false;
    if (!header.ReadVarUint32(&count) || count > kMaxStreams)
        return false;
    std::uint32_t lengths[kMaxStreams];
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!header.ReadVarUint32(&lengths[i]))
            return false;
        total += lengths[i]; // at most ten 32-bit values: cannot wrap a 64-bit size
    }
    // The lengths must account for every remaining byte exactly; a byte left over or missing
    // refuses the whole string.
    if (total != header.Remaining())
        return false;
    const std::uint8_t* p = header.Buffer();
    for (std::uint32_t i = 0; i < count; ++i) {
        m_Streams[i].Init(p, lengths[i]);
        p += lengths[i];
    }
    m_Count = count;
    return true;
}

bool ByteSourceSet::Init(const ByteSource& source)
{
    return Init(source.Buffer(), source.Remaining());
}

bool ByteSourceSet::ReadSet(ByteSourceSet* inner)
{
    ByteSource* lengthStream = stream(0);
    if (!lengthStream)
        return false;
    // The nested header is read from a copy, and stream 0 moves only after every length has
    // passed, so a refused nested set leaves all of this set's streams where they were.
    ByteSource header = *lengthStream;
    std::uint32_t n;
    if (!header.ReadVarUint32(&n) || n > kMaxStreams || n > m_Count || n > inner->m_Count)
        return false;
    std::uint32_t lengths[kMaxStreams];
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!header.ReadVarUint32(&lengths[i]))
            return false;
    }
    // Stream 0 holds the header in front of its own part, so check against the advanced header.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t available = i == 0 ? header.Remaining() : m_Streams[i].Remaining();
        if (lengths[i] > available)
            return false;
    }
    *lengthStream = header;
    // Inner stream 0 begins right after the nested header in stream 0, in the order WriteSet
    // writes them.
    for (std::uint32_t i = 0; i < n; ++i)
        m_Streams[i].ReadSubstream(lengths[i], &inner->m_Streams[i]);
    // Streams beyond n are emptied, so nothing of an earlier nested set stays readable through
    // inner.
    for (std::uint32_t i = n; i < kMaxStreams; ++i)
        inner->m_Streams[i].Init(nullptr, 0);
    return true;
}

bool ByteSourceSet::Empty() const
{
    for (std::uint32_t i = 0; i < m_Count; ++i) {
        if (!m_Streams[i].Empty())
            return false;
    }
    return true;
}

bool ByteSinkSet::CopyTo(ByteSink* sink)
{
    ByteSink header;
    if (!header.WriteVarUint32(kStreamSetMagic) || !header.WriteVarUint32(m_Count))
        return false;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < m_Count; ++i) {
        if (m_Streams[i].Failed() || !header.WriteVarUint32(m_Streams[i].Length()))
            return false;
        total += m_Streams[i].Length();
    }
    total += header.Length();
    // The subtraction keeps a sink near kMaxSize from wrapping the sum. The whole size is reserved
    // before any byte is appended.
    if (total > ByteSink::kMaxSize - sink->Length() || !sink->Reserve(sink->Length() + total))
        return false;
    if (!sink->Append(&header))
        return false;
    for (std::uint32_t i = 0; i < m_Count; ++i) {
        if (!sink->Append(&m_Streams[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::WriteSet(ByteSinkSet* inner)
{
    // n is one past the last non-empty inner stream, so trailing empty streams are not recorded:
    // lengths {4, 0, 7, 0} give n = 3 and three lengths.
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < inner->m_Count; ++i) {
        if (inner->m_Streams[i].Failed())
            return false;
        if (inner->m_Streams[i].Length() != 0)
            n = i + 1;
    }
    // Stream 0 must exist to carry the lengths, and each of the n inner streams needs an outer
    // stream to follow.
    if (n > m_Count || m_Count == 0)
        return false;
    ByteSink& lengths = m_Streams[0];
    if (!lengths.WriteVarUint32(n))
        return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!lengths.WriteVarUint32(inner->m_Streams[i].Length()))
            return false;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!m_Streams[i].Append(&inner->m_Streams[i]))
            return false;
    }
    return true;
}

} // namespace binpatch
