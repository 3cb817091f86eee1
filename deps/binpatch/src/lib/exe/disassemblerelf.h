#ifndef BINPATCH_DISASSEMBLERELF_H
#define BINPATCH_DISASSEMBLERELF_H

#include "exe/disassembler.h"
#include "io/chunkedvector.h"
#include "io/intervalindex.h"

#include <cstdint>
#include <vector>

namespace binpatch {

// The ELF container parsing shared by the ELF back ends, for 32-bit and 64-bit files. Headers
// are read once into the widest form; every offset taken from them is checked against the image
// before anything behind it is read.
class DisassemblerElf : public Disassembler {
public:
    enum SectionType : std::uint32_t {
        SectionProgbits = 1,
        SectionNote = 7,
        SectionNobits = 8,
        SectionRel = 9,
        SectionInitArray = 14,
        SectionFiniArray = 15,
    };

    struct Section {
        std::uint32_t type;
        std::uint64_t addr;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint64_t entsize;
    };

    struct Segment {
        std::uint32_t type;
        std::uint64_t offset;
        std::uint64_t vaddr;
        std::uint64_t filesz;
        std::uint64_t memsz;
    };

    struct Relocation {
        std::uint64_t offset;
        std::uint64_t info;
    };

    // One relative reference found by a scan: of the 4-byte field for x86, of the whole
    // instruction for ARM, whose back end keeps what else it needs beside it. There may be one
    // per few bytes of code, so the record is kept small.
    struct TypedRVA {
        std::uint32_t rva;
        std::int32_t relativeTarget;
        std::uint32_t fileOffset;
    };

    bool CheckHeader() override;
    bool Disassemble(LabelledProgram* program) override;

    const std::vector<Section>& sections() const { return m_Sections; }

protected:
    DisassemblerElf(const std::uint8_t* start, std::size_t length, bool is64);

    virtual std::uint16_t ElfMachine() const = 0;
    virtual bool RelocationToRva(const Relocation& relocation, std::uint32_t* rva) const = 0;
    virtual bool EmitRelocationSection(const Section& section, LabelledProgram* program) = 0;
    virtual bool ScanRel32(const Section& section) = 0;
    // The x86 behaviour; the ARM back end overrides both.
    // `index` is the reference's position in m_Rel32Locations.
    virtual bool EmitReference(std::size_t index, std::uint32_t target, LabelledProgram* program);
    virtual std::uint16_t OpSize(std::size_t) const { return 4; }
    // The walk is past every reference before `index`, a multiple of the chunk size, so their
    // chunks can go.
    virtual void ReleaseRel32Before(std::size_t index);
    // Brings a back end's own per-reference data into the order given (old positions).
    virtual bool ReorderRel32(const std::vector<std::uint32_t>&) { return true; }

    bool RvaToFileOffset(std::uint32_t rva, std::uint32_t* offset) const;
    bool IsValidTargetRva(std::uint32_t rva) const;
    // Pushes [from, to) as one byte run; an empty range pushes nothing.
    bool PushRange(std::uint64_t from, std::uint64_t to, LabelledProgram* program);
    bool ReadRelocation(std::uint64_t offset, Relocation* relocation) const;
    std::uint32_t RelocationSize() const { return m_Is64 ? 16 : 8; }
    // The 32-bit x86 and x86-64 scan; rva(p) is the section's address plus p's offset in it.
    bool ScanX86Rel32(const Section& section, bool x64);

    bool m_Is64;
    std::vector<Section> m_Sections;
    std::vector<Segment> m_Segments;
    IntervalIndex m_SegmentsByAddress;
    IntervalIndex m_LoadableByAddress;
    // PROGBITS and REL sections by file range.
    IntervalIndex m_ReferenceSectionsByOffset;
    std::vector<std::uint32_t> m_Abs32Locations;
    ChunkedVector<TypedRVA> m_Rel32Locations;

private:
    bool ReadHeaders(std::uint64_t shoff, std::uint32_t shnum, std::uint64_t phoff, std::uint32_t phnum);
    bool BuildIndexes();
    bool InProgbitsOrRel(std::uint32_t rva) const;
    bool CollectAbs32();
    bool CollectRel32();
    bool ParseFile(LabelledProgram* program);
    bool ParseProgbits(const Section& section, LabelledProgram* program);
    void NextRel32();

    std::vector<std::uint32_t> m_Abs32Offsets;
    std::size_t m_Abs32Next = 0;
    std::size_t m_Rel32Next = 0;
};

class DisassemblerElf32 : public DisassemblerElf {
protected:
    DisassemblerElf32(const std::uint8_t* start, std::size_t length) : DisassemblerElf(start, length, false) {}
};

class DisassemblerElf64 : public DisassemblerElf {
protected:
    DisassemblerElf64(const std::uint8_t* start, std::size_t length) : DisassemblerElf(start, length, true) {}
};

} // namespace binpatch

#endif
