/*
 * Finds ARM and Thumb branch references in 32-bit ARM ELF code and writes them, together with the
 * relative relocation table, into a labelled program. ScanRel32 appends each accepted reference to
 * m_Rel32Locations and its instruction record to m_ArmInstructions at the same position.
 * EmitReference, OpSize, ReorderRel32 and ReleaseRel32Before all index or rearrange
 * m_ArmInstructions by that shared position. EmitRelocationSection replaces a run of table entries
 * that match m_Abs32Locations with one PushElfArmRelocs item and writes the rest as plain bytes.
 */
#include "exe/disassemblerelf32arm.h"

#include "exe/armreference.h"

namespace binpatch {

namespace {

// The whole info word must equal this value, so an entry that also carries a symbol index is not
// taken.
constexpr std::uint64_t kArmRelative = 23;

std::uint16_t Half(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Little-endian 32-bit read: bytes 01 02 03 04 give 0x04030201.
std::uint32_t Word(const std::uint8_t* p)
{
    return Half(p) | (std::uint32_t(Half(p + 2)) << 16);
}

} // namespace

bool DisassemblerElf32ARM::RelocationToRva(const Relocation& relocation, std::uint32_t* rva) const
{
    // Only relocations of exactly this info are absolute references; the rva is the entry's offset
    // truncated to 32 bits.
    if (relocation.info != kArmRelative)
        return false;
    *rva = static_cast<std::uint32_t>(relocation.offset);
    return true;
}

std::uint16_t DisassemblerElf32ARM::OpSize(std::size_t index) const
{
    const int size = ArmOpSize(m_ArmInstructions[index].type);
    // ArmOpSize gives 0 for a type it does not know, which is reported as 0xFFFF rather than as a
    // zero length.
    return size == 0 ? 0xFFFF : static_cast<std::uint16_t>(size);
}

bool DisassemblerElf32ARM::EmitReference(std::size_t index, std::uint32_t target, LabelledProgram* program)
{
    // `index` is valid here because ScanRel32 pushes an instruction record for every reference it
    // pushes.
    const ArmInstruction& instruction = m_ArmInstructions[index];
    return program->PushRel32Arm(instruction.op, program->FindOrAddRel32Label(target),
                                 OffsetToPointer(instruction.offset), OpSize(index));
}

// `order` lists old positions; the copy is built in that order and swapped in only when every push
// succeeds, so a failure leaves the records as they were.
bool DisassemblerElf32ARM::ReorderRel32(const std::vector<std::uint32_t>& order)
{
    ChunkedVector<ArmInstruction> reordered;
    for (std::uint32_t i : order) {
        if (!reordered.push_back(m_ArmInstructions[i]))
            return false;
    }
    m_ArmInstructions.swap(reordered);
    return true;
}

void DisassemblerElf32ARM::ReleaseRel32Before(std::size_t index)
{
    DisassemblerElf32::ReleaseRel32Before(index);
    // `index` is a multiple of the chunk size, so index - 1 lies in the chunk just behind it.
    m_ArmInstructions.ReleaseChunkOf(index - 1);
}

bool DisassemblerElf32ARM::ScanRel32(const Section& section)
{
    // Records are cleared only before the first section's scan, so later sections append to both
    // containers in step.
    if (m_Rel32Locations.empty())
        m_ArmInstructions.clear();
    const std::uint32_t sectionOffset = static_cast<std::uint32_t>(section.offset);
    const std::uint8_t* start = OffsetToPointer(sectionOffset);
    const std::size_t size = static_cast<std::size_t>(section.size);
    const std::uint32_t base = static_cast<std::uint32_t>(section.addr);
    // Tracks 4-byte alignment from the section start or from the end of the last accepted
    // instruction: a miss at p=0 leaves p=2 unaligned, and a second miss gives p=4 aligned again.
    bool aligned = true;
    std::size_t p = 0;
    while (p < size) {
        const std::size_t remaining = size - p;
        int type = -1;
        std::uint32_t value = 0;
        // The 16-bit Thumb forms are tried first, then the 32-bit forms.
        if (remaining >= 3) {
            const std::uint16_t h = Half(start + p);
            if ((h & 0xF000) == 0xD000) {
                type = ArmThumbConditional8;
                value = h;
            } else if ((h & 0xF800) == 0xE000) {
                type = ArmThumbBranch11;
                value = h;
            }
        }
        if (type < 0 && remaining >= 5) {
            const std::uint16_t second = Half(start + p + 2);
            // The first halfword goes in the high bits: bytes 00 F0 00 B8 give thumb2 0xF000B800
            // and word 0xB800F000.
            const std::uint32_t thumb2 = (std::uint32_t(Half(start + p)) << 16) | second;
            const std::uint32_t word = Word(start + p);
            if ((thumb2 & 0xF8008000) == 0xF0008000) {
                type = (second & 0x5000) != 0 ? ArmThumb2Branch25 : ArmThumb2Conditional21;
                value = thumb2;
            } else if (aligned && ((word >> 25) & 7) == 5) {
                type = ArmBranch24;
                value = word;
            }
        }
        if (type >= 0) {
            // For ARM the rva is that of the whole instruction, not of a field inside it.
            const std::uint32_t rva = base + static_cast<std::uint32_t>(p);
            // The file offset stays unused here because the instruction record keeps it.
            TypedRVA reference = {rva, 0, 0xFFFFFFFF};
            ArmInstruction instruction = {sectionOffset + static_cast<std::uint32_t>(p), 0,
                                          static_cast<std::uint8_t>(type)};
            // The target is rva plus a signed offset in wrapping 32-bit arithmetic: rva 0x1000
            // with relativeTarget -8 gives 0xFF8.
            if (CompressArmOp(type, value, rva, &instruction.op, &reference.relativeTarget)
                && IsValidTargetRva(rva + static_cast<std::uint32_t>(reference.relativeTarget))) {
                // If either container cannot grow, the scan fails.
                if (!m_Rel32Locations.push_back(reference) || !m_ArmInstructions.push_back(instruction))
                    return false;
                // Skips the whole instruction, and alignment restarts at its end.
                p += ArmOpSize(type);
                aligned = true;
                continue;
            }
        }
        // A miss advances one halfword and flips alignment.
        p += 2;
        aligned = !aligned;
    }
    return true;
}

bool DisassemblerElf32ARM::EmitRelocationSection(const Section& section, LabelledProgram* program)
{
    const std::uint64_t end = section.offset + section.size;
    // A zero entry size gives zero entries rather than a division by zero.
    const std::uint64_t n = section.entsize == 0 ? 0 : section.size / section.entsize;
    const std::uint64_t m = m_Abs32Locations.size();
    std::uint64_t cursor = section.offset;
    // With no absolute references the section is copied unchanged.
    if (m == 0)
        return PushRange(cursor, end, program);
    Relocation relocation;
    // Leading entries are copied as 8-byte runs until one's offset equals the first absolute
    // reference.
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!ReadRelocation(cursor, &relocation))
            return false;
        if (relocation.offset == m_Abs32Locations[0])
            break;
        if (!PushRange(cursor, cursor + 8, program))
            return false;
        cursor += 8;
    }
    // More references than entries cannot all match, so the rest is copied as bytes.
    if (m > n)
        return PushRange(cursor, end, program);
    // Entries are compared in file order even past the section's end; one that lies outside the
    // image cannot match.
    for (std::uint64_t j = 0; j < m; ++j) {
        const bool match = ReadRelocation(cursor, &relocation) && relocation.info == kArmRelative
                           && relocation.offset == m_Abs32Locations[j];
        cursor += 8;
        if (!match)
            return PushRange(cursor, end, program);
    }
    // All m entries matched, so one relocation item stands for them, followed by the bytes after
    // them.
    return program->PushElfArmRelocs() && PushRange(cursor, end, program);
}

} // namespace binpatch
