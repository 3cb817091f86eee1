// Tells that memory ran out, where it did: a buffer that cannot grow fails every later step, and
// only its own failure knows why.
#ifndef BINPATCH_OUTOFMEMORY_H
#define BINPATCH_OUTOFMEMORY_H

#include <cstddef>

namespace binpatch {

// Logs "out of memory for <what> of <bytes> bytes"; never throws, even when the message cannot be made.
void LogOutOfMemory(const char* what, std::size_t bytes);

} // namespace binpatch

#endif
