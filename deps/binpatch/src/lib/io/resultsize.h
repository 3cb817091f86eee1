#ifndef BINPATCH_RESULTSIZE_H
#define BINPATCH_RESULTSIZE_H

#include <cstdint>

namespace binpatch {

// Readers take the size their result must have where the caller knows it (the updater reads
// every file's size from the product ini), so that nothing claiming another size is decoded.
// Any negative value means the caller does not know it.
constexpr std::int64_t kUnknownSize = -1;

} // namespace binpatch

#endif
