#ifndef BINPATCH_DISASSEMBLERELF32X86_H
#define BINPATCH_DISASSEMBLERELF32X86_H

#include "exe/disassemblerelf.h"

namespace binpatch {

// 32-bit x86 ELF executables and shared libraries: absolute references from R_386_RELATIVE
// relocations, relative ones from CALL, JMP and Jcc displacements.
class DisassemblerElf32X86 : public DisassemblerElf32 {
public:
    DisassemblerElf32X86(const std::uint8_t* start, std::size_t length) : DisassemblerElf32(start, length) {}

    ExecutableType Kind() const override { return EXE_ELF_32_X86; }

protected:
    std::uint16_t ElfMachine() const override { return 3; }
    bool RelocationToRva(const Relocation& relocation, std::uint32_t* rva) const override;
    bool EmitRelocationSection(const Section& section, LabelledProgram* program) override;
    bool ScanRel32(const Section& section) override { return ScanX86Rel32(section, false); }
};

} // namespace binpatch

#endif
