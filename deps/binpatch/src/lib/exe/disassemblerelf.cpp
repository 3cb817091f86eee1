/*
 * Disassembles an ELF executable or shared library into a LabelledProgram. CheckHeader validates
 * the file header and table bounds, reads the section and segment tables and builds interval
 * indexes over them; Disassemble refuses to run until that has succeeded. Disassembly first
 * collects absolute references from REL sections and relative references by scanning PROGBITS
 * sections, and turns both into file offsets. It then walks the sections in table order, pushing
 * raw bytes and abs32 and rel32 label references. Both lists are sorted by address and consumed
 * front to back through m_Abs32Next and m_Rel32Next.
 */
#include "exe/disassemblerelf.h"

#include "exe/x86rel32.h"
#include "log.h"

#include <algorithm>
#include <new>

namespace binpatch {

namespace {

// The program header type of a loadable segment (PT_LOAD).
constexpr std::uint32_t kSegmentLoad = 1;
// Label addresses are 32-bit, so a 64-bit segment at or above this address holds no valid target.
constexpr std::uint64_t k4GiB = std::uint64_t(1) << 32;

} // namespace

DisassemblerElf::DisassemblerElf(const std::uint8_t* start, std::size_t length, bool is64)
    : Disassembler(start, length), m_Is64(is64)
{
}

bool DisassemblerElf::CheckHeader()
{
    // Sizes of the file header, one section header and one program header, in the ELF64 and ELF32
    // layouts.
    const std::uint32_t headerSize = m_Is64 ? 64 : 52;
    const std::uint32_t sectionSize = m_Is64 ? 64 : 40;
    const std::uint32_t segmentSize = m_Is64 ? 56 : 32;
    if (m_Length < headerSize)
        return Bad("Too small");
    // The four identification bytes at the start of every ELF file, read as one little-endian
    // word.
    if (Read32(0) != 0x464C457F)
        return Bad("No Magic Number");
    const std::uint16_t type = Read16(16);
    if (type != 2 && type != 3)
        return Bad("Not an executable file or shared library");
    if (Read16(18) != ElfMachine())
        return Bad("Not a supported architecture");
    if (Read32(20) != 1)
        return Bad("Unknown file version");
    const std::uint64_t phoff = m_Is64 ? Read64(32) : Read32(28);
    const std::uint64_t shoff = m_Is64 ? Read64(40) : Read32(32);
    const std::uint32_t phnum = Read16(m_Is64 ? 56 : 44);
    const std::uint32_t shentsize = Read16(m_Is64 ? 58 : 46);
    const std::uint32_t shnum = Read16(m_Is64 ? 60 : 48);
    const std::uint32_t shstrndx = Read16(m_Is64 ? 62 : 50);
    if (shentsize != sectionSize)
        return Bad("Unexpected section header size");
    // The tables are bounds-checked here, before ReadHeaders reads them without further checks.
    // With shnum zero, the later test shstrndx >= shnum always fails, so an accepted file has at
    // least one section header.
    if (shoff >= m_Length)
        return Bad("Out of bounds section header table offset");
    if (!InImage(shoff, std::uint64_t(shnum) * sectionSize))
        return Bad("Out of bounds section header table");
    if (phoff >= m_Length)
        return Bad("Out of bounds program header table offset");
    if (!InImage(phoff, std::uint64_t(phnum) * segmentSize))
        return Bad("Out of bounds program header table");
    if (shstrndx >= shnum)
        return Bad("Out of bounds section name string table index");
    if (!ReadHeaders(shoff, shnum, phoff, phnum) || !BuildIndexes())
        return Bad("Out of memory");

    // The length is cut to the furthest byte reached by the headers, the file-backed sections and
    // the segments' file parts; NOBITS sections occupy no file bytes. A 10000-byte file whose
    // content ends at 8000 gets length 8000, and ReduceLength never raises it.
    std::uint64_t discovered = std::max(shoff + std::uint64_t(shnum) * sectionSize,
                                        phoff + std::uint64_t(phnum) * segmentSize);
    for (const Section& s : m_Sections) {
        if (s.type != SectionNobits)
            discovered = std::max(discovered, s.offset + s.size);
    }
    for (const Segment& s : m_Segments)
        discovered = std::max(discovered, s.offset + s.filesz);
    if (m_Is64)
        discovered &= 0xFFFFFFFF;
    ReduceLength(discovered);
    return Good();
}

// Copies sh_type, sh_addr, sh_offset, sh_size and sh_entsize of each section, and p_type,
// p_offset, p_vaddr, p_filesz and p_memsz of each segment, from their standard offsets. A failed
// allocation returns false, which CheckHeader reports as out of memory.
bool DisassemblerElf::ReadHeaders(std::uint64_t shoff, std::uint32_t shnum, std::uint64_t phoff, std::uint32_t phnum)
{
    try {
        m_Sections.clear();
        m_Segments.clear();
        m_Sections.reserve(shnum);
        m_Segments.reserve(phnum);
        for (std::uint32_t i = 0; i < shnum; ++i) {
            Section s;
            if (m_Is64) {
                const std::uint64_t h = shoff + std::uint64_t(i) * 64;
                s = {Read32(h + 4), Read64(h + 16), Read64(h + 24), Read64(h + 32), Read64(h + 56)};
            } else {
                const std::uint64_t h = shoff + std::uint64_t(i) * 40;
                s = {Read32(h + 4), Read32(h + 12), Read32(h + 16), Read32(h + 20), Read32(h + 36)};
            }
            m_Sections.push_back(s);
        }
        for (std::uint32_t i = 0; i < phnum; ++i) {
            Segment s;
            if (m_Is64) {
                const std::uint64_t h = phoff + std::uint64_t(i) * 56;
                s = {Read32(h), Read64(h + 8), Read64(h + 16), Read64(h + 32), Read64(h + 40)};
            } else {
                const std::uint64_t h = phoff + std::uint64_t(i) * 32;
                s = {Read32(h), Read32(h + 4), Read32(h + 8), Read32(h + 16), Read32(h + 20)};
            }
            m_Segments.push_back(s);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

namespace {

// Saturates instead of wrapping, so an interval built from a huge start and size still ends after
// it begins: 0xFFFFFFFFFFFFFFF0 plus 0x20 gives all ones.
std::uint64_t End(std::uint64_t begin, std::uint64_t size)
{
    return begin + size < begin ? ~std::uint64_t(0) : begin + size;
}

} // namespace

// Each index gets one interval per segment or section, with {0, 0} in place of the excluded ones,
// so a position found in an index is also the position in m_Segments or m_Sections. The loadable
// index keeps PT_LOAD segments (below 4 GiB for 64-bit files). The section index, keyed by file
// offset, keeps PROGBITS and REL sections.
bool DisassemblerElf::BuildIndexes()
{
    std::vector<IntervalIndex::Interval> all, loadable, sections;
    try {
        for (const Segment& s : m_Segments) {
            all.push_back({s.vaddr, End(s.vaddr, s.memsz)});
            const bool load = s.type == kSegmentLoad && (!m_Is64 || s.vaddr < k4GiB);
            loadable.push_back(load ? all.back() : IntervalIndex::Interval{0, 0});
        }
        for (const Section& s : m_Sections) {
            const bool referenced = s.type == SectionProgbits || s.type == SectionRel;
            sections.push_back(referenced ? IntervalIndex::Interval{s.offset, End(s.offset, s.size)}
                                          : IntervalIndex::Interval{0, 0});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return m_SegmentsByAddress.Build(all) && m_LoadableByAddress.Build(loadable)
           && m_ReferenceSectionsByOffset.Build(sections);
}

// Maps an address to a file offset through the segment that contains it; addresses in the part of
// memsz past filesz have no file bytes and fail. Example: a segment at vaddr 0x1000 with offset
// 0x400 and filesz 0x200 maps 0x1100 to 0x500 and rejects 0x1200.
bool DisassemblerElf::RvaToFileOffset(std::uint32_t rva, std::uint32_t* offset) const
{
    const std::int64_t i = m_SegmentsByAddress.Find(rva);
    if (i < 0)
        return false;
    const Segment& s = m_Segments[static_cast<std::size_t>(i)];
    const std::uint64_t delta = rva - s.vaddr;
    if (delta >= s.filesz)
        return false;
    const std::uint64_t result = s.offset + delta;
    // Fails on wraparound and on offsets that do not fit in 32 bits.
    if (result < s.offset || result >= k4GiB)
        return false;
    *offset = static_cast<std::uint32_t>(result);
    return true;
}

// A target may lie anywhere in a loadable segment's memory, including the part that has no file
// bytes.
bool DisassemblerElf::IsValidTargetRva(std::uint32_t rva) const
{
    return m_LoadableByAddress.Find(rva) >= 0;
}

// True when the address has file bytes inside a PROGBITS or REL section, the only places where
// absolute references are kept.
bool DisassemblerElf::InProgbitsOrRel(std::uint32_t rva) const
{
    std::uint32_t offset;
    return RvaToFileOffset(rva, &offset) && m_ReferenceSectionsByOffset.Find(offset) >= 0;
}

// Reads the entry's first two fields, r_offset and r_info in the standard layout, at the word
// width of the file class.
bool DisassemblerElf::ReadRelocation(std::uint64_t offset, Relocation* relocation) const
{
    if (!InImage(offset, RelocationSize()))
        return false;
    if (m_Is64)
        *relocation = {Read64(offset), Read64(offset + 8)};
    else
        *relocation = {Read32(offset), Read32(offset + 4)};
    return true;
}

// An empty or reversed range pushes nothing and succeeds; a range not wholly inside the image
// fails.
bool DisassemblerElf::PushRange(std::uint64_t from, std::uint64_t to, LabelledProgram* program)
{
    if (from >= to)
        return true;
    if (!InImage(from, to - from))
        return false;
    return program->PushBytes(OffsetToPointer(static_cast<std::uint32_t>(from)), static_cast<std::size_t>(to - from));
}

// The reference's index is unused here; the label depends on the target address alone.
bool DisassemblerElf::EmitReference(std::size_t, std::uint32_t target, LabelledProgram* program)
{
    return program->PushRel32(program->FindOrAddRel32Label(target));
}

// failure_reason() stays non-null until CheckHeader has succeeded, so this fails on an unchecked
// header. With an image base of 0, label addresses are RVAs. Default indexes are assigned only
// after every label has been added.
bool DisassemblerElf::Disassemble(LabelledProgram* program)
{
    if (failure_reason())
        return false;
    program->set_image(m_Start, m_Length);
    program->set_image_base(0);
    try {
        if (!CollectAbs32() || !CollectRel32() || !ParseFile(program))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    program->AssignDefaultIndexes();
    return true;
}

// One budget is shared by all REL sections, so overlapping sections that list the same bytes
// cannot push the total read past ScanBudget().
bool DisassemblerElf::CollectAbs32()
{
    m_Abs32Locations.clear();
    std::uint64_t budget = ScanBudget();
    for (const Section& s : m_Sections) {
        if (s.type != SectionRel)
            continue;
        // Entries are read at their fixed size, as many as sh_size / sh_entsize says; none of
        // them may lie outside the image.
        if (s.entsize == 0)
            return false;
        const std::uint64_t count = s.size / s.entsize;
        if (count > m_Length || !InImage(s.offset, count * RelocationSize()) || count * RelocationSize() > budget)
            return false;
        budget -= count * RelocationSize();
        for (std::uint64_t i = 0; i < count; ++i) {
            Relocation relocation;
            std::uint32_t rva;
            if (!ReadRelocation(s.offset + i * RelocationSize(), &relocation))
                return false;
            // Only relocations whose target address lands in PROGBITS or REL bytes are kept; all
            // others are dropped.
            if (RelocationToRva(relocation, &rva) && InProgbitsOrRel(rva))
                m_Abs32Locations.push_back(rva);
        }
    }
    // ParseFile consumes these through a forward cursor, so they must be in ascending order.
    std::sort(m_Abs32Locations.begin(), m_Abs32Locations.end());
    return true;
}

// The same budget rule as CollectAbs32 applies, here over the PROGBITS bytes handed to ScanRel32.
bool DisassemblerElf::CollectRel32()
{
    m_Rel32Locations.clear();
    std::uint64_t budget = ScanBudget();
    for (const Section& s : m_Sections) {
        if (s.type != SectionProgbits)
            continue;
        if (!InImage(s.offset, s.size) || s.size > budget || !ScanRel32(s))
            return false;
        budget -= s.size;
    }
    // When the scan has already produced ascending addresses, nothing is reordered.
    bool sorted = true;
    for (std::size_t i = 1; i < m_Rel32Locations.size() && sorted; ++i)
        sorted = m_Rel32Locations[i - 1].rva <= m_Rel32Locations[i].rva;
    if (sorted)
        return true;
    // Otherwise the locations are sorted through a permutation. The stable sort keeps equal
    // addresses in scan order, and ReorderRel32 receives the same permutation, where new position
    // i holds old entry order[i].
    std::vector<std::uint32_t> order(m_Rel32Locations.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return m_Rel32Locations[a].rva < m_Rel32Locations[b].rva;
    });
    ChunkedVector<TypedRVA> reordered;
    for (std::uint32_t i : order) {
        if (!reordered.push_back(m_Rel32Locations[i]))
            return false;
    }
    m_Rel32Locations.swap(reordered);
    return ReorderRel32(order);
}

// Tries each byte position in turn; a zero distance from X86Rel32Field means no field starts
// there.
bool DisassemblerElf::ScanX86Rel32(const Section& section, bool x64)
{
    const std::uint8_t* start = OffsetToPointer(static_cast<std::uint32_t>(section.offset));
    const std::size_t size = static_cast<std::size_t>(section.size);
    const std::uint32_t base = static_cast<std::uint32_t>(section.addr);
    std::size_t p = 0;
    while (p < size) {
        bool ripRelative;
        const std::size_t field = p + X86Rel32Field(start + p, size - p, x64, &ripRelative);
        if (field != p) {
            const std::uint32_t rva = base + static_cast<std::uint32_t>(field);
            // Adding 4 makes the target relative to the field itself rather than to the end of its
            // four bytes. Example: a field at 0x2000 holding 0x10 gives 0x14, and so the target
            // 0x2014.
            const std::int32_t relative = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadInt32(start + field)) + 4);
            if (IsValidTargetRva(rva + static_cast<std::uint32_t>(relative))) {
                if (!m_Rel32Locations.push_back({rva, relative, 0xFFFFFFFF}))
                    return false;
                // An accepted field is skipped whole. A rejected candidate advances only one byte,
                // so a field starting inside it is still found.
                p = field + 4;
                continue;
            }
        }
        ++p;
    }
    return true;
}

// Both reference lists get their file offsets first; any address without file bytes fails the
// whole parse.
bool DisassemblerElf::ParseFile(LabelledProgram* program)
{
    m_Abs32Offsets.clear();
    m_Abs32Offsets.reserve(m_Abs32Locations.size());
    for (std::uint32_t rva : m_Abs32Locations) {
        std::uint32_t offset;
        if (!RvaToFileOffset(rva, &offset))
            return false;
        m_Abs32Offsets.push_back(offset);
    }
    for (std::size_t i = 0; i < m_Rel32Locations.size(); ++i) {
        if (!RvaToFileOffset(m_Rel32Locations[i].rva, &m_Rel32Locations[i].fileOffset))
            return false;
    }
    m_Abs32Next = 0;
    m_Rel32Next = 0;
    std::uint64_t cursor = 0;
    // cursor is the file offset up to which bytes have been pushed; the gap before each section
    // goes out raw.
    for (const Section& s : m_Sections) {
        // A gap that runs past the image cannot be given; a section that merely starts past it
        // (a NOBITS section) moves the cursor there.
        if (!PushRange(cursor, s.offset, program))
            return false;
        cursor = s.offset;
        const std::uint64_t end = s.offset + s.size;
        auto absInSection = [&]() {
            return m_Abs32Next < m_Abs32Offsets.size() && m_Abs32Offsets[m_Abs32Next] >= s.offset
                   && m_Abs32Offsets[m_Abs32Next] < end;
        };
        switch (s.type) {
        case SectionProgbits:
            if (!ParseProgbits(s, program))
                return false;
            cursor = end;
            break;
        case SectionRel:
            if (!InImage(s.offset, s.size) || !EmitRelocationSection(s, program))
                return false;
            cursor = end;
            break;
        case SectionNobits:
        case SectionInitArray:
        case SectionFiniArray:
            // No references are emitted in these sections, so their absolute locations are
            // consumed and dropped. Because the cursor stays at the section's start, their bytes
            // go out with the next gap or the tail.
            while (absInSection()) {
                CASTLOG_DEBUG << "Skipping relocation entry for unsupported section: " << s.type;
                ++m_Abs32Next;
            }
            break;
        default:
            // Here the location is only logged and stays unconsumed.
            if (absInSection())
                CASTLOG_DEBUG << "Relocation address in unrecognized ELF section: " << s.type;
            break;
        }
    }
    if (!PushRange(cursor, m_Length, program))
        return false;
    // Every absolute location must have been either emitted or skipped, or the parse fails.
    return m_Abs32Next == m_Abs32Offsets.size();
}

// Every kChunkSize steps, the chunk holding the entry just passed is freed, so consumed rel32
// locations do not stay in memory. With a chunk size K, reaching index K frees the chunk holding
// entries 0 to K-1. The cursor never moves back, so those entries are not read again.
void DisassemblerElf::NextRel32()
{
    ++m_Rel32Next;
    if (m_Rel32Next % ChunkedVector<TypedRVA>::kChunkSize == 0)
        ReleaseRel32Before(m_Rel32Next);
}

void DisassemblerElf::ReleaseRel32Before(std::size_t index)
{
    m_Rel32Locations.ReleaseChunkOf(index - 1);
}

// Walks the section from its start. It pushes raw bytes up to the nearest of the next absolute
// location, the next usable relative one and the section end, and then emits that reference.
bool DisassemblerElf::ParseProgbits(const Section& section, LabelledProgram* program)
{
    const std::uint64_t start = section.offset;
    const std::uint64_t end = section.offset + section.size;
    const std::uint32_t origin = static_cast<std::uint32_t>(section.addr);
    if (!InImage(start, section.size) || !program->PushOrigin(origin))
        return false;
    std::uint64_t c = start;
    while (c < end) {
        const bool absLeft = m_Abs32Next < m_Abs32Offsets.size();
        // An absolute location behind the cursor can no longer be emitted, so the parse fails.
        if (absLeft && m_Abs32Offsets[m_Abs32Next] < c)
            return false;
        // Relative locations behind the cursor overlap bytes already pushed and are passed over.
        while (m_Rel32Next < m_Rel32Locations.size() && m_Rel32Locations[m_Rel32Next].fileOffset < c)
            NextRel32();
        const bool relLeft = m_Rel32Next < m_Rel32Locations.size();
        std::uint64_t next = end;
        if (absLeft && m_Abs32Offsets[m_Abs32Next] < next)
            next = m_Abs32Offsets[m_Abs32Next];
        // A relative reference that would overlap the next absolute one is not used.
        if (relLeft && std::uint64_t(m_Rel32Locations[m_Rel32Next].fileOffset) + 3 < next)
            next = m_Rel32Locations[m_Rel32Next].fileOffset;
        // Example of the overlap rule: with an absolute location at 0x40 and a relative one at
        // 0x3E, 0x3E + 3 is 0x41, which is not below 0x40. So the bytes from 0x3E go out raw, and
        // the absolute reference at 0x40 is emitted.
        if (c < next) {
            if (!PushRange(c, next, program))
                return false;
            c = next;
            continue;
        }
        if (absLeft && c == m_Abs32Offsets[m_Abs32Next]) {
            if (!InImage(c, 4))
                return false;
            if (!program->PushAbs32(program->FindOrAddAbs32Label(Read32(c))))
                return false;
            c += 4;
            ++m_Abs32Next;
        } else if (relLeft && c == m_Rel32Locations[m_Rel32Next].fileOffset) {
            const TypedRVA& reference = m_Rel32Locations[m_Rel32Next];
            const std::uint16_t size = OpSize(m_Rel32Next);
            if (!InImage(c, size))
                return false;
            // The field's address is rebuilt from the section's sh_addr and the field's offset
            // within the section, and then the relative target is added.
            const std::uint32_t target =
                origin + static_cast<std::uint32_t>(c - start) + static_cast<std::uint32_t>(reference.relativeTarget);
            if (!EmitReference(m_Rel32Next, target, program))
                return false;
            // Advances by OpSize for this reference, not by a fixed four bytes.
            c += size;
            NextRel32();
        } else {
            return false;
        }
    }
    return true;
}

} // namespace binpatch
