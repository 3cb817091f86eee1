#include "exe/disassemblerelf32x86.h"

namespace binpatch {

namespace {

constexpr std::uint64_t kRelative = 8;

} // namespace

bool DisassemblerElf32X86::RelocationToRva(const Relocation& relocation, std::uint32_t* rva) const
{
    if (relocation.info != kRelative)
        return false;
    *rva = static_cast<std::uint32_t>(relocation.offset);
    return true;
}

// The table is regenerated only when its first entries are exactly the absolute references,
// in order; anything else goes out as plain bytes.
bool DisassemblerElf32X86::EmitRelocationSection(const Section& section, LabelledProgram* program)
{
    const std::uint64_t end = section.offset + section.size;
    const std::uint64_t n = section.entsize == 0 ? 0 : section.size / section.entsize;
    const std::uint64_t m = m_Abs32Locations.size();
    if (m == 0 || m > n)
        return PushRange(section.offset, end, program);
    for (std::uint64_t i = 0; i < m; ++i) {
        Relocation relocation;
        if (!ReadRelocation(section.offset + i * 8, &relocation) || relocation.info != kRelative
            || relocation.offset != m_Abs32Locations[i])
            return PushRange(section.offset, end, program);
    }
    return program->PushElfRelocs() && PushRange(section.offset + m * 8, end, program);
}

} // namespace binpatch
