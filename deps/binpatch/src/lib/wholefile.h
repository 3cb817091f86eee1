#ifndef BINPATCH_WHOLEFILE_H
#define BINPATCH_WHOLEFILE_H

#include <cstddef>

namespace binpatch {

// Writes the bytes to a temporary file beside `path` and renames it over `path` only once every
// byte is written and flushed. On failure `path` is left as it was and the temporary file is
// removed. Returns true when the file holds exactly the given bytes.
bool WriteWholeFile(const char* path, const void* data, std::size_t length);

} // namespace binpatch

#endif
