#ifndef BINPATCH_DISASSEMBLERWIN32X86_H
#define BINPATCH_DISASSEMBLERWIN32X86_H

#include "exe/disassemblerwin32.h"

namespace binpatch {

// PE32 executables for x86; relocation entries of type 3 (HIGHLOW).
class DisassemblerWin32X86 : public DisassemblerWin32 {
public:
    DisassemblerWin32X86(const std::uint8_t* start, std::size_t length) : DisassemblerWin32(start, length, false) {}

    ExecutableType Kind() const override { return EXE_WIN_32_X86; }
};

} // namespace binpatch

#endif
