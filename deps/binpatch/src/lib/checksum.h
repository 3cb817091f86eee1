#ifndef BINPATCH_CHECKSUM_H
#define BINPATCH_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace binpatch {

// The bitwise complement of the standard CRC-32: "" gives 0xFFFFFFFF, "abc" 0xCADBBE3D.
std::uint32_t Checksum32(const void* data, std::size_t length);

} // namespace binpatch

#endif
