#ifndef BINPATCH_LZMA2BLOCK_H
#define BINPATCH_LZMA2BLOCK_H

#include "io/bytesink.h"
#include "io/bytesource.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace binpatch {

// A block is the LZMA2 dictionary-size property byte, the unpacked size as VarUint32, and raw
// LZMA2 data ending with its end marker.

// The largest dictionary any writer of blocks uses: 64 MiB, the most the encoder's level 9 allows.
// A block that asks for more is refused, so that no block can make the decoder reserve more.
constexpr std::uint8_t kMaxLzma2DictionaryProperty = 28;

// Decodes one block, appending exactly the declared number of bytes to the sink, and advances
// the source past the block. On failure the source does not move and the sink keeps its length.
bool ReadLzma2Block(ByteSource* source, ByteSink* sink);

// Encoder settings; every profile is read by the same decoder.
enum class Lzma2Profile {
    // Preset 9 with the dictionary reduced to the input size.
    Default,
    // Preset 9 with the longest match length and a 256 KiB dictionary. Diff data is long runs of
    // zeros with sparse bytes: long matches make it much smaller, a large dictionary does not,
    // and the small dictionary keeps encoder and decoder memory small and fixed.
    SparseDiff,
    // Preset 1: a quick estimate of what the others give, for choosing between inputs.
    Quick,
};

// Encodes the remaining bytes of the source (which is not advanced), or a memory range, as one
// block appended to the sink. The sparse settings search deeper in a large region:
// `regionLength` is the length of the region the range is a part of (0: the range alone).
bool WriteLzma2Block(const ByteSource& source, ByteSink* sink);
bool WriteLzma2Block(const std::uint8_t* data, std::size_t length, ByteSink* sink,
                     Lzma2Profile profile = Lzma2Profile::Default, std::size_t regionLength = 0);

// Decodes one block piece by piece, for readers that consume the data as it is produced. Open
// walks the block's chunk headers first, so the block's extent is known and a block whose
// chunks do not add up to its declared size is refused before any decoding.
class Lzma2BlockReader {
public:
    Lzma2BlockReader();
    ~Lzma2BlockReader();
    Lzma2BlockReader(const Lzma2BlockReader&) = delete;
    Lzma2BlockReader& operator=(const Lzma2BlockReader&) = delete;

    // Reads the block at the source's position; the source is not moved.
    bool Open(const ByteSource& source);
    // The bytes the whole block occupies in its source.
    std::size_t BlockLength() const { return m_BlockLength; }
    std::uint32_t Remaining() const { return m_Declared - m_Produced; }
    // Decodes exactly n more bytes; fails when fewer remain or the data is corrupt.
    bool Read(std::uint8_t* out, std::size_t n);
    // Decodes n more bytes and drops them.
    bool Skip(std::uint64_t n);
    // Decodes one VarUint32 with the rules of ByteSource; on failure the position is undefined.
    bool ReadVarUint32(std::uint32_t* out);
    // Decodes what is left and checks that the data ends exactly at the declared size.
    bool Finish();

private:
    struct Decoder;
    std::unique_ptr<Decoder> m_Decoder;
    std::size_t m_BlockLength = 0;
    std::uint32_t m_Declared = 0;
    std::uint32_t m_Produced = 0;
    bool m_Failed = true;
    bool m_Ended = false;
};

} // namespace binpatch

#endif
