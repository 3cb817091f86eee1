#include "io/checksum.h"

#include <lzma.h>

namespace binpatch {

std::uint32_t Checksum32(const void* data, std::size_t length)
{
    // liblzma's CRC-32 is the standard one, table-driven and safe to call from any thread.
    return Checksum32Final(Checksum32Update(0, data, length));
}

std::uint32_t Checksum32Update(std::uint32_t state, const void* data, std::size_t length)
{
    return lzma_crc32(static_cast<const std::uint8_t*>(data), length, state);
}

} // namespace binpatch
