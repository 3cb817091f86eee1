#ifndef BINPATCH_DISASSEMBLERMACHO_H
#define BINPATCH_DISASSEMBLERMACHO_H

#include "exe/disassembler.h"
#include "io/intervalindex.h"

#include <cstdint>
#include <vector>

namespace binpatch {

// Thin Mach-O executables for x86 and x86-64. Relative references come from a scan of the code
// sections; there are no absolute ones. Addresses are relative to the lowest segment address.
class DisassemblerMacho : public Disassembler {
public:
    struct Segment {
        std::uint64_t vmaddr;
        std::uint32_t vmsize;
        std::uint32_t fileoff;
        std::uint32_t filesize;
    };

    struct CodeSection {
        std::uint64_t addr;
        std::uint32_t size;
        std::uint32_t offset;
    };

    DisassemblerMacho(const std::uint8_t* start, std::size_t length);

    ExecutableType Kind() const override { return m_Kind; }
    bool CheckHeader() override;
    bool Disassemble(LabelledProgram* program) override;

    const std::vector<Segment>& segments() const { return m_Segments; }
    const std::vector<CodeSection>& code_sections() const { return m_CodeSections; }
    const std::vector<std::uint32_t>& rel32_locations() const { return m_Rel32Locations; }

private:
    bool ParseSegment32(std::uint64_t command, std::uint32_t commandSize);
    bool ParseSegment64(std::uint64_t command, std::uint32_t commandSize);
    bool AddSegment(std::uint64_t vmaddr, std::uint64_t vmsize, std::uint64_t fileoff, std::uint64_t filesize);
    // The RVA of a file offset through the segment whose file range holds it, or 0.
    std::uint32_t FileOffsetToRva(std::uint64_t offset) const;
    bool IsInSegment(std::uint32_t rva) const;
    void ScanSection(const CodeSection& section);
    bool ParseFile(LabelledProgram* program);

    ExecutableType m_Kind = EXE_UNKNOWN;
    bool m_Is64 = false;
    std::vector<Segment> m_Segments;
    std::vector<CodeSection> m_CodeSections;
    std::uint64_t m_FileExtent = 0;
    std::vector<std::uint32_t> m_Rel32Locations;
    IntervalIndex m_SegmentsByFileOffset;
    IntervalIndex m_SegmentsByAddress;
};

} // namespace binpatch

#endif
