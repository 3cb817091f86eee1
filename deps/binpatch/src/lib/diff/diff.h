#ifndef BINPATCH_DIFF_H
#define BINPATCH_DIFF_H

#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/resultsize.h"

namespace binpatch {

// Storage methods of a diff's control, diff and extra regions.
enum DiffMethod { DiffMethod_Plain = 0, DiffMethod_ThreeBlocks = 1, DiffMethod_OneBlock = 2 };

// Rebuilds the new bytes from the old source (read from its position, never advanced) and
// appends them to the output. The diff source is advanced past the diff. A diff that would read
// outside any of its regions or the old data is rejected, and so is one whose new size differs
// from `expectedNewSize` when that is known (the new size counts bytes the output held before).
bool ApplyDiff(const ByteSource& old, ByteSource* diff, ByteSink* output, bool expectHeader,
               std::int64_t expectedNewSize = kUnknownSize);

// Adds each old byte modulo 256 to the diff byte at the same offset of `out`.
void AddDiffBytes(std::uint8_t* out, const std::uint8_t* old, std::uint32_t n);

// `searchWork`, when given, receives the number of bytes the suffix search compared: a measure of
// the generation's work that does not depend on the machine.
bool GenerateDiff(const ByteSource& old, const ByteSource& newData, ByteSink* output, bool writeHeader,
                  int method, std::uint64_t* searchWork = nullptr);

// Where the regions of a plain diff without header begin within it: control, diff, extra, and
// its end. False when it is not such a diff.
bool PlainDiffRegions(const std::uint8_t* diff, std::size_t length, std::size_t offsets[4]);

} // namespace binpatch

#endif
