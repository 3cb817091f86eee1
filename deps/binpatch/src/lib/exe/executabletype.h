#ifndef BINPATCH_EXECUTABLETYPE_H
#define BINPATCH_EXECUTABLETYPE_H

namespace binpatch {

// The values are stored in patches; they never change.
enum ExecutableType {
    EXE_UNKNOWN = 0,
    EXE_WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    EXE_ELF_32_ARM = 3,
    EXE_WIN_32_X64 = 4,
    EXE_ELF_64_X64 = 5,
    EXE_MACHO_X86 = 6,
    EXE_MACHO_X64 = 7,
};

// "UNKNOWN" for 0 and for every value not listed.
const char* ExecutableTypeName(int type);

} // namespace binpatch

#endif
