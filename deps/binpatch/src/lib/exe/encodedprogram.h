#ifndef BINPATCH_ENCODEDPROGRAM_H
#define BINPATCH_ENCODEDPROGRAM_H

#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/uint32vector.h"
#include "lzma2/streamset.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

// What a program read from outside may hold: the most bytes its assembly may produce and the most
// labels it may define. Every table is checked against them before it is filled, so that a
// small input cannot make tables of many times its own size.
struct ProgramLimits {
    static constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t output = kNone;
    std::uint64_t labels = kNone;

    // The most values the table of program stream `stream` may hold (for stream 2, the most
    // copied bytes). Origins give no bytes, but every real one starts a section whose header
    // takes bytes of the file; each other op gives at least one byte, except the two
    // relocation-table markers.
    std::uint64_t MaxCount(std::size_t stream) const;
};

// An executable as the engine diffs it: a stream of operations and side tables in which every
// recognised reference is an index into a table of target addresses. Assembly gives back the
// executable's bytes, regenerating its relocation tables.
class EncodedProgram {
public:
    enum Op : std::uint32_t {
        OpOrigin = 0,
        OpCopy = 1,
        OpCopyByte = 2,
        OpRel32 = 3,
        OpAbs32 = 4,
        OpMakePeRelocs = 5,
        OpMakeElfRelocs = 6,
        OpMakeElfArmRelocs = 7,
        OpMakePe64Relocs = 8,
        // 0x1000 to 0x5FFF: ARM references, the reference type + 1 in the top four bits.
        OpFirstArm = 0x1000,
        OpLastArm = 0x5FFF,
    };

    static constexpr std::uint32_t kUnassigned = 0xFFFFFFFF;
    // The streams of a program's set; the last is always empty.
    static constexpr std::size_t kStreams = 9;

    EncodedProgram() = default;
    EncodedProgram(const EncodedProgram&) = delete;
    EncodedProgram& operator=(const EncodedProgram&) = delete;

    void set_image_base(std::uint64_t base) { m_ImageBase = base; }
    std::uint64_t image_base() const { return m_ImageBase; }

    bool DefineAbs32Label(std::uint32_t index, std::uint32_t rva) { return DefineLabel(&m_Abs32Rvas, index, rva); }
    bool DefineRel32Label(std::uint32_t index, std::uint32_t rva) { return DefineLabel(&m_Rel32Rvas, index, rva); }
    // Gives every unassigned slot the value of the slot before it, so that it delta-encodes to 0.
    void EndLabels();

    bool AddOrigin(std::uint32_t rva);
    bool AddCopy(std::uint32_t count, const void* bytes);
    bool AddRel32(std::uint32_t index);
    bool AddAbs32(std::uint32_t index);
    bool AddRel32Arm(std::uint16_t op, std::uint32_t index);
    bool AddPeMakeRelocs(int executableType);
    bool AddElfMakeRelocs() { return m_Ops.push_back(OpMakeElfRelocs); }
    bool AddElfArmMakeRelocs() { return m_Ops.push_back(OpMakeElfArmRelocs); }

    // Sizes the tables for what an encoder is about to add, so that they grow without slack.
    bool Reserve(std::size_t ops, std::size_t copyBytes, std::size_t copies, std::size_t abs32, std::size_t rel32,
                 std::size_t origins);

    bool WriteTo(ByteSinkSet* streams) const;
    // Appends stream `stream` of the set WriteTo writes, whose length StreamLength gives first.
    bool WriteStream(std::size_t stream, ByteSink* sink) const;
    std::uint64_t StreamLength(std::size_t stream) const;
    bool ReadFrom(ByteSourceSet* streams, const ProgramLimits& limits = ProgramLimits());
    // Appends the executable's bytes to the output.
    bool AssembleTo(ByteSink* output);

    const Uint32Vector& abs32_rvas() const { return m_Abs32Rvas; }
    const Uint32Vector& rel32_rvas() const { return m_Rel32Rvas; }
    const Uint32Vector& ops() const { return m_Ops; }
    const Uint32Vector& origins() const { return m_Origins; }
    const Uint32Vector& copy_counts() const { return m_CopyCounts; }
    // The plain bytes: the program's own when it was built, a view of the stream it was read from
    // (which must outlive it) when it was read.
    ByteSource copy_bytes() const
    {
        return m_CopyBytes.Length() != 0 ? ByteSource(m_CopyBytes.Buffer(), m_CopyBytes.Length()) : m_ReadCopyBytes;
    }
    const Uint32Vector& abs32_ix() const { return m_Abs32Ix; }
    const Uint32Vector& rel32_ix() const { return m_Rel32Ix; }

private:
    static bool DefineLabel(Uint32Vector* rvas, std::uint32_t index, std::uint32_t rva);
    bool EmitPeRelocs(ByteSink* output, std::uint32_t entryType);
    bool EmitElfRelocs(ByteSink* output, std::uint32_t relocationType);
    // Writes the ELF table into a gap of one entry per recorded location.
    void FillElfRelocs(std::uint8_t* table, std::uint32_t relocationType);
    void OrderAbs32Locations();

    std::uint64_t m_ImageBase = 0;
    Uint32Vector m_Abs32Rvas;
    Uint32Vector m_Rel32Rvas;
    Uint32Vector m_Ops;
    Uint32Vector m_Origins;
    Uint32Vector m_CopyCounts;
    ByteSink m_CopyBytes;
    ByteSource m_ReadCopyBytes;
    Uint32Vector m_Abs32Ix;
    Uint32Vector m_Rel32Ix;
    Uint32Vector m_Abs32Locations;
};

} // namespace binpatch

#endif
