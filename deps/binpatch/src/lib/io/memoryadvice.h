#ifndef BINPATCH_MEMORYADVICE_H
#define BINPATCH_MEMORYADVICE_H

#include <cstddef>

namespace binpatch {

// Asks for huge pages in a large block that is about to be filled: one fault per 2 MiB instead
// of one per 4 KiB, where faults are most of the cost of filling fresh memory. Small blocks and
// systems without transparent huge pages are left as they are.
void AdviseHugePages(void* data, std::size_t size);

} // namespace binpatch

#endif
