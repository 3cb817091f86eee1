#ifndef BINPATCH_CHECKSUM_H
#define BINPATCH_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace binpatch {

// The bitwise complement of the standard CRC-32: "" gives 0xFFFFFFFF, "abc" 0xCADBBE3D.
std::uint32_t Checksum32(const void* data, std::size_t length);

// The same checksum over data that arrives in pieces: start from state 0, feed every piece in
// order, then take Checksum32Final of the state.
std::uint32_t Checksum32Update(std::uint32_t state, const void* data, std::size_t length);
inline std::uint32_t Checksum32Final(std::uint32_t state)
{
    return ~state;
}

} // namespace binpatch

#endif
