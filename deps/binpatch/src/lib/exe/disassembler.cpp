/*
 * Little-endian readers over the image for subclasses to use once they have checked the bounds.
 * Read64 puts the word at offset in the low half and the word at offset + 4 in the high half.
 */
#include "exe/disassembler.h"

namespace binpatch {

Disassembler::Disassembler(const std::uint8_t* start, std::size_t length)
    : m_Start(start), m_Length(static_cast<std::uint32_t>(length)), m_End(start + length)
{
}

std::uint16_t Disassembler::Read16(std::uint64_t offset) const
{
    const std::uint8_t* p = m_Start + offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Disassembler::Read32(std::uint64_t offset) const
{
    const std::uint8_t* p = m_Start + offset;
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint64_t Disassembler::Read64(std::uint64_t offset) const
{
    return Read32(offset) | (std::uint64_t(Read32(offset + 4)) << 32);
}

} // namespace binpatch
