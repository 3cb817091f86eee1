#ifndef BINPATCH_TOOL_EXECUTABLECOMMANDS_H
#define BINPATCH_TOOL_EXECUTABLECOMMANDS_H

#include <cstdint>
#include <cstddef>

// `binpatch detect FILE`: the executable type and detected length; exit 1 when unrecognised.
int DetectCommand(const char* path);

// `binpatch roundtrip FILE`: disassemble, encode, write, read back and assemble; exit 0 when
// the assembly equals the executable's bytes.
int RoundtripCommand(const char* path);

#endif
