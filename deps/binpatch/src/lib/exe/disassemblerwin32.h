#ifndef BINPATCH_DISASSEMBLERWIN32_H
#define BINPATCH_DISASSEMBLERWIN32_H

#include "exe/disassembler.h"
#include "io/intervalindex.h"

#include <cstdint>
#include <vector>

namespace binpatch {

// Windows PE executables. Absolute references come from the base relocation table, which the
// encoded program regenerates; relative ones from a scan of the ".text" section. The 32-bit and
// 64-bit back ends differ only in the parameters given here.
class DisassemblerWin32 : public Disassembler {
public:
    struct DataDirectory {
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
    };

    struct Section {
        std::uint8_t name[8];
        std::uint32_t virtualSize;
        std::uint32_t virtualAddress;
        std::uint32_t sizeOfRawData;
        std::uint32_t pointerToRawData;
    };

    bool CheckHeader() override;
    bool Disassemble(LabelledProgram* program) override;

    bool is_pe32plus() const { return m_Pe32Plus; }
    std::uint64_t image_base() const { return m_ImageBase; }
    const std::vector<std::uint32_t>& abs32_locations() const { return m_Abs32Locations; }
    const std::vector<std::uint32_t>& rel32_locations() const { return m_Rel32Locations; }

protected:
    DisassemblerWin32(const std::uint8_t* start, std::size_t length, bool x64);

private:
    bool ReadDataDirectories(std::uint64_t optionalHeader, std::uint32_t sizeOfOptionalHeader,
                             std::uint32_t fixedSize);
    bool RvaToFileOffset(std::uint32_t rva, std::uint32_t* offset) const;
    std::uint32_t FileOffsetToRva(std::uint64_t offset) const;
    const Section* NextSection(std::uint64_t offset) const;
    bool ParseRelocs();
    bool ScanRel32();
    bool ScanSection(const Section& section);
    bool ParseFile(LabelledProgram* program);
    bool ParseRegion(std::uint32_t start, std::uint32_t end, LabelledProgram* program);
    static bool IsText(const Section& section);
    bool BuildIndexes();

    const bool m_X64;
    bool m_Pe32Plus = false;
    std::uint64_t m_ImageBase = 0;
    std::uint32_t m_SizeOfImage = 0;
    std::uint32_t m_NumberOfDataDirectories = 0;
    DataDirectory m_ExportTable, m_ImportTable, m_ResourceTable, m_ExceptionTable, m_BaseRelocationTable,
        m_BoundImportTable, m_ImportAddressTable, m_DelayImportDescriptor, m_ClrRuntimeHeader;
    std::vector<Section> m_Sections;
    // Sections with raw data, by pointer to raw data (table order among equals).
    std::vector<const Section*> m_ByRawData;
    IntervalIndex m_ByVirtualAddress;
    IntervalIndex m_ByRawRange;
    bool m_HasText = false;
    // Whether raw data ranges of sections overlap, so that a file offset's section is not
    // simply the one being walked.
    bool m_RawOverlap = false;
    std::vector<std::uint32_t> m_Abs32Locations;
    std::vector<std::uint32_t> m_Rel32Locations;
    std::size_t m_Abs32Next = 0;
    std::size_t m_Rel32Next = 0;
};

} // namespace binpatch

#endif
