#ifndef BINPATCH_DIFFSTREAM_H
#define BINPATCH_DIFFSTREAM_H

#include "io/bytesink.h"
#include "lzma2/blockstreamreader.h"

#include <cstdint>

namespace binpatch {

// Decodes the diff that fills the rest of the reader's current stream into `diff`, after its head
// showed that the stream holds nothing a diff of its new size can leave unused: a plain diff must
// fill the stream exactly, with regions no larger than its new size needs; a compressed one may
// take only a fixed multiple of it. A new size above `maxNewSize` is refused before anything else
// is decoded. The new size is returned in `newSize`.
bool CopyDiffStream(BlockStreamReader* reader, std::uint64_t maxNewSize, ByteSink* diff, std::uint32_t* newSize);

} // namespace binpatch

#endif
