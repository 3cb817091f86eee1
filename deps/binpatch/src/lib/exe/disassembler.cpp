#include "disassembler.h"

#include "disassemblerelf32arm.h"
#include "disassemblerelf32x86.h"
#include "disassemblerelf64x64.h"
#include "disassemblermacho.h"
#include "disassemblerwin32x64.h"
#include "disassemblerwin32x86.h"

#include <new>

namespace binpatch {

Disassembler::Disassembler(const std::uint8_t* start, std::size_t length)
    : m_Start(start), m_Length(static_cast<std::uint32_t>(length)), m_End(start + length)
{
}

std::uint16_t Disassembler::Read16(std::uint64_t offset) const
{
    const std::uint8_t* p = m_Start + offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Disassembler::Read32(std::uint64_t offset) const
{
    const std::uint8_t* p = m_Start + offset;
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint64_t Disassembler::Read64(std::uint64_t offset) const
{
    return Read32(offset) | (std::uint64_t(Read32(offset + 4)) << 32);
}

namespace {

template <class T>
std::unique_ptr<Disassembler> Make(const std::uint8_t* data, std::size_t length)
{
    return std::unique_ptr<Disassembler>(new (std::nothrow) T(data, length));
}

} // namespace

std::unique_ptr<Disassembler> DetectDisassembler(const std::uint8_t* data, std::size_t length)
{
    // Offsets and lengths inside the engine are 32-bit.
    if (!data || length == 0 || length > 0xFFFFFFFFu)
        return nullptr;
    using Factory = std::unique_ptr<Disassembler> (*)(const std::uint8_t*, std::size_t);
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
