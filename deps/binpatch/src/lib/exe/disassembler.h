#ifndef BINPATCH_DISASSEMBLER_H
#define BINPATCH_DISASSEMBLER_H

#include "exe/executabletype.h"
#include "exe/labelledprogram.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace binpatch {

// Turns one executable's bytes into a LabelledProgram whose replay gives the same bytes. The
// output is part of the patch format: a patch applies only if the old executable disassembles
// exactly as it did when the patch was made.
class Disassembler {
public:
    Disassembler(const std::uint8_t* start, std::size_t length);
    virtual ~Disassembler() = default;
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    virtual ExecutableType Kind() const { return EXE_UNKNOWN; }
    // Checks the container format; may lower length() to the length the container declares.
    virtual bool CheckHeader() = 0;
    virtual bool Disassemble(LabelledProgram* program) = 0;

    // Null when the header check succeeded.
    const char* failure_reason() const { return m_FailureReason; }
    std::uint32_t length() const { return m_Length; }
    const std::uint8_t* start() const { return m_Start; }

protected:
    bool Good()
    {
        m_FailureReason = nullptr;
        return true;
    }
    bool Bad(const char* reason)
    {
        m_FailureReason = reason;
        return false;
    }
    void ReduceLength(std::uint64_t length)
    {
        if (length < m_Length)
            m_Length = static_cast<std::uint32_t>(length);
    }
    const std::uint8_t* OffsetToPointer(std::uint32_t offset) const { return m_Start + offset; }
    // Sections may overlap; those scanned for references may together cover the image at most
    // about twice, which no linker's output comes near, so a crafted header listing the same
    // bytes many times costs neither unbounded time nor memory.
    std::uint64_t ScanBudget() const { return 2 * std::uint64_t(m_Length) + 4096; }
    // True when [offset, offset + size) lies inside the (possibly reduced) length.
    bool InImage(std::uint64_t offset, std::uint64_t size) const
    {
        return offset <= m_Length && size <= m_Length - offset;
    }
    // Little-endian reads; callers check the bounds first.
    std::uint16_t Read16(std::uint64_t offset) const;
    std::uint32_t Read32(std::uint64_t offset) const;
    std::uint64_t Read64(std::uint64_t offset) const;

    const std::uint8_t* m_Start;
    std::uint32_t m_Length;
    const std::uint8_t* m_End;

private:
    const char* m_FailureReason = "uninitialized";
};

} // namespace binpatch

#endif
