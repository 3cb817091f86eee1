#ifndef BINPATCH_DIFF_H
#define BINPATCH_DIFF_H

#include "bytesink.h"
#include "bytesource.h"

namespace binpatch {

// Storage methods of a diff's control, diff and extra regions.
enum DiffMethod { DiffMethod_Plain = 0, DiffMethod_ThreeBlocks = 1, DiffMethod_OneBlock = 2 };

// Rebuilds the new bytes from the old source (read from its position, never advanced) and
// appends them to the output. The diff source is advanced past the diff. A diff that would read
// outside any of its regions or the old data is rejected.
bool ApplyDiff(const ByteSource& old, ByteSource* diff, ByteSink* output, bool expectHeader);

bool GenerateDiff(const ByteSource& old, const ByteSource& newData, ByteSink* output, bool writeHeader,
                  int method);

} // namespace binpatch

#endif
