#ifndef BINPATCH_LZMA2BLOCK_H
#define BINPATCH_LZMA2BLOCK_H

#include "bytesink.h"
#include "bytesource.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

// A block is the LZMA2 dictionary-size property byte, the unpacked size as VarUint32, and raw
// LZMA2 data ending with its end marker.

// Decodes one block, appending exactly the declared number of bytes to the sink, and advances
// the source past the block. On failure the source does not move and the sink keeps its length.
bool ReadLzma2Block(ByteSource* source, ByteSink* sink);

// Encodes the remaining bytes of the source (which is not advanced), or a memory range, as one
// block at preset 9 appended to the sink.
bool WriteLzma2Block(const ByteSource& source, ByteSink* sink);
bool WriteLzma2Block(const std::uint8_t* data, std::size_t length, ByteSink* sink);

} // namespace binpatch

#endif
