#ifndef BINPATCH_DISASSEMBLERELF32ARM_H
#define BINPATCH_DISASSEMBLERELF32ARM_H

#include "exe/disassemblerelf.h"

namespace binpatch {

// 32-bit ARM ELF files with ARM and Thumb code: absolute references from R_ARM_RELATIVE
// relocations, relative ones from the branch forms of the ARM reference encoding.
class DisassemblerElf32ARM : public DisassemblerElf32 {
public:
    DisassemblerElf32ARM(const std::uint8_t* start, std::size_t length) : DisassemblerElf32(start, length) {}

    ExecutableType Kind() const override { return EXE_ELF_32_ARM; }

protected:
    std::uint16_t ElfMachine() const override { return 40; }
    bool RelocationToRva(const Relocation& relocation, std::uint32_t* rva) const override;
    bool EmitRelocationSection(const Section& section, LabelledProgram* program) override;
    bool ScanRel32(const Section& section) override;
    bool EmitReference(std::size_t index, std::uint32_t target, LabelledProgram* program) override;
    std::uint16_t OpSize(std::size_t index) const override;
    bool ReorderRel32(const std::vector<std::uint32_t>& order) override;
    void ReleaseRel32Before(std::size_t index) override;

private:
    // Beside each reference: where the scan found the instruction, its type and compressed op.
    struct ArmInstruction {
        std::uint32_t offset;
        std::uint16_t op;
        std::uint8_t type;
    };
    ChunkedVector<ArmInstruction> m_ArmInstructions;
};

} // namespace binpatch

#endif
