#ifndef BINPATCH_PROGRAMTRANSFORM_H
#define BINPATCH_PROGRAMTRANSFORM_H

#include "exe/encodedprogram.h"
#include "io/bytesink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace binpatch {

enum TransformStatus {
    Transform_Ok = 1,
    Transform_EncodeFailed = 2,
    Transform_StreamFailed = 20,
    Transform_ReadFailed = 23,
    Transform_Unsupported = 24,
    Transform_DisassemblyFailed = 25,
    Transform_AssemblyFailed = 26,
    Transform_TrimFailed = 28,
};

// The chain the patch and container writers run on an executable: detect, disassemble, trim
// labels, encode. Returns one of the statuses above.
int EncodeExecutable(const std::uint8_t* data, std::size_t length, std::unique_ptr<EncodedProgram>* program);

// Appends the linear form of the program's stream set.
bool WriteEncodedProgram(const EncodedProgram& program, ByteSink* linear);

// Appends the linear form of a set that holds each program's stream set nested in turn (what
// ByteSinkSet::WriteSet of each program's streams, then CopyTo, write), sized before it is
// written, so that the programs' plain bytes are copied once and no buffer outgrows it.
bool WriteEncodedProgramSet(const std::vector<std::unique_ptr<EncodedProgram>>& programs, ByteSink* linear);

// Reads a program from the linear form of its stream set, within the limits.
bool ReadEncodedProgram(const std::uint8_t* data, std::size_t length, EncodedProgram* program,
                        const ProgramLimits& limits = ProgramLimits());

} // namespace binpatch

#endif
