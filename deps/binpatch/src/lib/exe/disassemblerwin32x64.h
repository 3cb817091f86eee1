#ifndef BINPATCH_DISASSEMBLERWIN32X64_H
#define BINPATCH_DISASSEMBLERWIN32X64_H

#include "exe/disassemblerwin32.h"

namespace binpatch {

// PE32+ executables for x86-64; relocation entries of type 10 (DIR64), of which the low four
// bytes become absolute references and the high four stay plain bytes.
class DisassemblerWin32X64 : public DisassemblerWin32 {
public:
    DisassemblerWin32X64(const std::uint8_t* start, std::size_t length) : DisassemblerWin32(start, length, true) {}

    ExecutableType Kind() const override { return EXE_WIN_32_X64; }
};

} // namespace binpatch

#endif
