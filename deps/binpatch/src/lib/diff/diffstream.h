#ifndef BINPATCH_DIFFSTREAM_H
#define BINPATCH_DIFFSTREAM_H

#include "io/bytesink.h"
#include "io/bytesource.h"
#include "lzma2/blockstreamreader.h"

#include <cstdint>

namespace binpatch {

// Decodes the diff that fills the rest of the reader's current stream into `diff`, after its head
// showed that the stream holds nothing a diff of its new size can leave unused: a plain diff must
// fill the stream exactly, with regions no larger than its new size needs; a compressed one may
// take only a fixed multiple of it. A new size above `maxNewSize` is refused before anything else
// is decoded. The new size is returned in `newSize`.
bool CopyDiffStream(BlockStreamReader* reader, std::uint64_t maxNewSize, ByteSink* diff, std::uint32_t* newSize);

// Applies the diff that fills the rest of the reader's current stream, with the checks of
// CopyDiffStream and ApplyDiff, to old bytes given in two parts that follow one another, and
// appends the new bytes to the output. A plain diff is decoded straight into place: its control
// first, then its diff bytes and its extra bytes, each where the control puts them, so that
// neither the diff nor the joined old bytes are ever held in memory.
// A new size above `maxNewSize` is refused before anything else is decoded.
bool ApplyDiffStream(BlockStreamReader* reader, std::uint64_t maxNewSize, const ByteSource& oldFirst,
                     const ByteSource& oldSecond, ByteSink* output);

} // namespace binpatch

#endif
