/*
 * Asks for huge pages over the 2 MiB-aligned inner part of blocks of at least 4 MiB.
 */
#include "io/memoryadvice.h"

#include <cstdint>
#include <sys/mman.h>

namespace binpatch {

void AdviseHugePages(void* data, std::size_t size)
{
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    constexpr std::size_t kMinSize = std::size_t(4) << 20;
    if (size < kMinSize)
        return;
    // Begin rounds up and end rounds down: 5 MiB at 0x1100000 advises 0x1200000 to 0x1600000,
    // which is 4 MiB.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace binpatch
