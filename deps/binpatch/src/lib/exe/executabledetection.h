#ifndef BINPATCH_EXECUTABLEDETECTION_H
#define BINPATCH_EXECUTABLEDETECTION_H

#include "exe/disassembler.h"
#include "exe/executabletype.h"
#include "exe/labelledprogram.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace binpatch {

// Engine status numbers used by the detection entry points.
enum DisassemblyStatus {
    Status_Ok = 1,
    Status_UnsupportedExecutable = 24,
    Status_DisassemblyFailed = 25,
};

// Detects the executable type by trying every disassembler in the fixed order and disassembles
// with the first that accepts the header. Status 24 when none does, 25 when disassembly fails.
int ParseDetectedExecutable(const std::uint8_t* data, std::size_t length, std::unique_ptr<LabelledProgram>* program);

// Status 1 with the type and the length the container declares, or 24 with EXE_UNKNOWN and 0.
int DetectExecutableType(const std::uint8_t* data, std::size_t length, ExecutableType* type,
                         std::uint32_t* detectedLength);

// The disassembler whose header check accepts the bytes, or null.
std::unique_ptr<Disassembler> DetectDisassembler(const std::uint8_t* data, std::size_t length);

} // namespace binpatch

#endif
