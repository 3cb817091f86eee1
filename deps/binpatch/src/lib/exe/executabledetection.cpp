/*
 * Picks the disassembler for an executable by trying each supported format in a fixed order. It
 * then either disassembles with that disassembler into a LabelledProgram or reports only its kind
 * and the length its container declares. DetectDisassembler is the step both entry points share.
 */
#include "exe/executabledetection.h"

#include "exe/disassemblerelf32arm.h"
#include "exe/disassemblerelf32x86.h"
#include "exe/disassemblerelf64x64.h"
#include "exe/disassemblermacho.h"
#include "exe/disassemblerwin32x64.h"
#include "exe/disassemblerwin32x86.h"

#include <new>

namespace binpatch {

namespace {

template <class T>
std::unique_ptr<Disassembler> Make(const std::uint8_t* data, std::size_t length)
{
    // nothrow new gives null on allocation failure, which the loop in DetectDisassembler treats
    // like a rejected header and moves on to the next format.
    return std::unique_ptr<Disassembler>(new (std::nothrow) T(data, length));
}

} // namespace

std::unique_ptr<Disassembler> DetectDisassembler(const std::uint8_t* data, std::size_t length)
{
    // Offsets and lengths inside the engine are 32-bit.
    if (!data || length == 0 || length > 0xFFFFFFFFu)
        return nullptr;
    using Factory = std::unique_ptr<Disassembler> (*)(const std::uint8_t*, std::size_t);
    // The first candidate whose header check passes wins, so this order decides between formats
    // that would both accept the same bytes.
    static const Factory kOrder[] = {
        Make<DisassemblerWin32X86>, Make<DisassemblerWin32X64>, Make<DisassemblerElf32X86>,
        Make<DisassemblerElf64X64>, Make<DisassemblerElf32ARM>, Make<DisassemblerMacho>,
    };
    for (Factory make : kOrder) {
        std::unique_ptr<Disassembler> candidate = make(data, length);
        if (candidate && candidate->CheckHeader())
            return candidate;
    }
    return nullptr;
}

int ParseDetectedExecutable(const std::uint8_t* data, std::size_t length, std::unique_ptr<LabelledProgram>* program)
{
    // Cleared first so that every failure path leaves the output empty.
    program->reset();
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length);
    if (!disassembler)
        return Status_UnsupportedExecutable;
    std::unique_ptr<LabelledProgram> result(new (std::nothrow) LabelledProgram(disassembler->Kind()));
    if (!result || !disassembler->Disassemble(result.get()))
        return Status_DisassemblyFailed;
    *program = std::move(result);
    return Status_Ok;
}

int DetectExecutableType(const std::uint8_t* data, std::size_t length, ExecutableType* type,
                         std::uint32_t* detectedLength)
{
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length);
    // Both outputs are set on failure too, so a caller can read them whatever the status.
    if (!disassembler) {
        *type = EXE_UNKNOWN;
        *detectedLength = 0;
        return Status_UnsupportedExecutable;
    }
    *type = disassembler->Kind();
    *detectedLength = disassembler->length();
    return Status_Ok;
}

} // namespace binpatch
