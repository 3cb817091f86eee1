#ifndef BINPATCH_DISASSEMBLERELF64X64_H
#define BINPATCH_DISASSEMBLERELF64X64_H

#include "exe/disassemblerelf.h"

namespace binpatch {

// x86-64 ELF executables and shared libraries: relative references only (branch displacements
// and RIP-relative operands); relocation sections are kept as bytes.
class DisassemblerElf64X64 : public DisassemblerElf64 {
public:
    DisassemblerElf64X64(const std::uint8_t* start, std::size_t length) : DisassemblerElf64(start, length) {}

    ExecutableType Kind() const override { return EXE_ELF_64_X64; }

protected:
    std::uint16_t ElfMachine() const override { return 62; }
    bool RelocationToRva(const Relocation&, std::uint32_t*) const override { return false; }
    bool EmitRelocationSection(const Section& section, LabelledProgram* program) override
    {
        return PushRange(section.offset, section.offset + section.size, program);
    }
    bool ScanRel32(const Section& section) override { return ScanX86Rel32(section, true); }
};

} // namespace binpatch

#endif
