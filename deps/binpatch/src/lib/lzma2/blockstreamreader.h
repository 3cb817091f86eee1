#ifndef BINPATCH_BLOCKSTREAMREADER_H
#define BINPATCH_BLOCKSTREAMREADER_H

#include "io/bytesink.h"
#include "lzma2/lzma2block.h"
#include "lzma2/streamset.h"

#include <cstdint>

namespace binpatch {

// Reads the decoded data of an LZMA2 block that holds stream sets front to back, one stream at a
// time, so that a body is refused at the first set header or stream head that no valid body can
// have, before the rest of it is decoded, and no more of it is held in memory than the stream
// being read.
class BlockStreamReader {
public:
    // The first stream is the whole of the block's data.
    explicit BlockStreamReader(Lzma2BlockReader* block) : m_Block(block), m_StreamLeft(block->Remaining()) {}

    // The next `length` bytes form the stream that the reads below stay within.
    void BeginStream(std::uint32_t length) { m_StreamLeft = length; }
    std::uint32_t StreamLeft() const { return m_StreamLeft; }
    // True once a read failed because the data could not be decoded or kept, rather than because
    // of what it holds.
    bool Broken() const { return m_Broken; }

    // Decodes one VarUint32 with the rules of ByteSource; its bytes, as they are, go to `copy`.
    bool ReadVarUint32(std::uint32_t* value, ByteSink* copy = nullptr);
    bool ReadByte(std::uint8_t* value, ByteSink* copy);
    // Decodes exactly n more bytes of the stream to `out`.
    bool Read(std::uint8_t* out, std::uint32_t n) { return Decode(out, n); }
    // Appends the next n bytes of the stream, or the rest of it, to the sink, which grows only as
    // the data arrives.
    bool Copy(std::uint32_t n, ByteSink* sink);
    bool CopyRest(ByteSink* sink) { return Copy(m_StreamLeft, sink); }
    bool SkipRest();

private:
    bool Decode(std::uint8_t* out, std::uint32_t n);
    bool Kept(bool ok)
    {
        m_Broken = m_Broken || !ok;
        return ok;
    }

    Lzma2BlockReader* m_Block;
    std::uint32_t m_StreamLeft;
    bool m_Broken = false;
};

struct StreamSetHeader {
    std::uint32_t count = 0;
    std::uint32_t lengths[kMaxStreams];
};

// The header of the set that fills the current stream; the set's streams follow. Fails unless
// the magic matches, the count is at most ten and the lengths add up to exactly the rest.
bool ReadStreamSetHeader(BlockStreamReader* reader, StreamSetHeader* header);

} // namespace binpatch

#endif
