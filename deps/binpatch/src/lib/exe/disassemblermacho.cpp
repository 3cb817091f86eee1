/*
 * Parses 32-bit x86 and x86-64 Mach-O headers and writes the file into a labelled program, with
 * relative branch and data references turned into labels. CheckHeader walks the load commands,
 * collects segments and code sections, rebases every address so the lowest segment starts at 0,
 * and indexes segments by file offset and by address. Disassemble returns false once CheckHeader
 * has failed. It scans each code section for rel32 fields whose target lies in a segment and sorts
 * their rvas. ParseFile then walks the file in order, emitting bytes, origins and rel32 labels.
 */
#include "exe/disassemblermacho.h"

#include "exe/x86rel32.h"

#include <algorithm>
#include <new>

namespace binpatch {

namespace {

constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kCpuX86 = 7;
constexpr std::uint32_t kCpuX64 = 0x01000007;
constexpr std::uint32_t kSegment32 = 1;
constexpr std::uint32_t kSegment64 = 0x19;
// Every rebased rva and size must stay below this bound so it fits in 32 bits.
constexpr std::uint64_t k4GiB = std::uint64_t(1) << 32;

bool IsCodeSection(std::uint32_t flags)
{
    // A section counts as code only when its top flag bit is set and its low flag byte is zero.
    return (flags & 0x80000000u) != 0 && (flags & 0xFF) == 0;
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const std::uint8_t* start, std::size_t length) : Disassembler(start, length) {}

bool DisassemblerMacho::CheckHeader()
{
    // 32 bytes covers the larger header, so the fixed fields can be read before any other check.
    if (m_Length < 32)
        return Bad("Too small");
    std::uint32_t headerSize, cpu;
    // The magic chooses the width, the header size, the kind and the only cpu type accepted.
    switch (Read32(0)) {
    case kMagic64:
        m_Is64 = true;
        headerSize = 32;
        m_Kind = EXE_MACHO_X64;
        cpu = kCpuX64;
        break;
    case kMagic32:
        m_Is64 = false;
        headerSize = 28;
        m_Kind = EXE_MACHO_X86;
        cpu = kCpuX86;
        break;
    default:
        return Bad("Unknown magic type");
    }
    if (Read32(4) != cpu)
        return Bad("unsupported cpu type");
    const std::uint32_t fileType = Read32(12);
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return Bad("Unsupported filetype in header");

    // Cleared so that a repeated CheckHeader starts from nothing.
    m_Segments.clear();
    m_CodeSections.clear();
    m_FileExtent = 0;
    const std::uint32_t commands = Read32(16);
    // Load commands begin right after the header.
    std::uint64_t command = headerSize;
    try {
        for (std::uint32_t i = 0; i < commands; ++i) {
            // The two words are checked before they are read, and then the command's full size is
            // checked.
            if (!InImage(command, 8))
                return Bad("file to small in load commands");
            const std::uint32_t cmd = Read32(command);
            const std::uint32_t size = Read32(command + 4);
            if (!InImage(command, size))
                return Bad("file to small in load commands");
            // A command is at least its own two words; a smaller size would revisit the same
            // bytes for every remaining command.
            if (size < 8)
                return Bad("bad load command size");
            if (cmd == kSegment32 && !ParseSegment32(command, size))
                return false;
            if (cmd == kSegment64 && !ParseSegment64(command, size))
                return false;
            // Each command is found from the previous command's own size.
            command += size;
        }
    } catch (const std::bad_alloc&) {
        return Bad("Out of memory");
    }

    // base is the lowest segment address; segments at 0x100000000 and 0x100004000 become 0 and
    // 0x4000.
    std::uint64_t base = ~std::uint64_t(0);
    for (const Segment& s : m_Segments)
        base = std::min(base, s.vmaddr);
    for (Segment& s : m_Segments) {
        s.vmaddr -= base;
        // Each rebased segment must end below 4 GiB so that rvas fit in 32 bits.
        if (s.vmaddr + s.vmsize >= k4GiB)
            return Bad("overflow");
    }
    for (CodeSection& s : m_CodeSections)
        s.addr -= base;
    // Every code section is added after its segment, so an empty segment list also fails here.
    if (m_CodeSections.empty())
        return Bad("Resource-only executables are not yet supported");
    // ParseFile needs the sections in file order.
    std::stable_sort(m_CodeSections.begin(), m_CodeSections.end(),
                     [](const CodeSection& a, const CodeSection& b) { return a.offset < b.offset; });
    // m_FileExtent is the furthest end of any segment in the file; sections are checked against
    // the image only after this call.
    ReduceLength(m_FileExtent);
    for (const CodeSection& s : m_CodeSections) {
        if (!InImage(s.offset, s.size))
            return Bad("section outside file");
    }
    std::vector<IntervalIndex::Interval> byOffset, byAddress;
    try {
        for (const Segment& s : m_Segments) {
            byOffset.push_back({s.fileoff, std::uint64_t(s.fileoff) + s.filesize});
            byAddress.push_back({s.vmaddr, s.vmaddr + s.vmsize});
        }
    } catch (const std::bad_alloc&) {
        return Bad("Out of memory");
    }
    // A failed index build is reported as out of memory.
    if (!m_SegmentsByFileOffset.Build(byOffset) || !m_SegmentsByAddress.Build(byAddress))
        return Bad("Out of memory");
    return Good();
}

bool DisassemblerMacho::AddSegment(std::uint64_t vmaddr, std::uint64_t vmsize, std::uint64_t fileoff,
                                   std::uint64_t filesize)
{
    // Sizes and offsets are stored in 32 bits; ParseSegment64 first checks they are below 4 GiB.
    m_Segments.push_back({vmaddr, static_cast<std::uint32_t>(vmsize), static_cast<std::uint32_t>(fileoff),
                          static_cast<std::uint32_t>(filesize)});
    // The extent is updated before the length check, so it also covers a segment that fails it.
    m_FileExtent = std::max(m_FileExtent, fileoff + filesize);
    if (fileoff + filesize > m_Length)
        return Bad("segment too large");
    return true;
}

bool DisassemblerMacho::ParseSegment32(std::uint64_t command, std::uint32_t size)
{
    if (m_Is64)
        return Bad("LC_SEGMENT not supported");
    // A 56-byte command header is followed by 68-byte section entries.
    if (size < 56)
        return Bad("bad LC_SEGMENT");
    const std::uint32_t vmaddr = Read32(command + 24);
    const std::uint32_t vmsize = Read32(command + 28);
    if (!AddSegment(vmaddr, vmsize, Read32(command + 32), Read32(command + 36)))
        return false;
    const std::uint32_t sections = Read32(command + 48);
    // The size check is done in 64 bits so that a huge section count cannot wrap it.
    if (size < 56 + 68 * std::uint64_t(sections))
        return Bad("sections too small");
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint64_t section = command + 56 + 68 * std::uint64_t(i);
        if (!IsCodeSection(Read32(section + 56)))
            continue;
        const std::uint32_t addr = Read32(section + 32);
        const std::uint32_t sectionSize = Read32(section + 36);
        // The 64-bit sum check comes first, so the 32-bit addr + sectionSize cannot wrap: with
        // vmaddr 0x1000, vmsize 0x2000, addr 0x2800 and size 0x1000, the result 0x2800 is over
        // 0x2000 and is rejected.
        if (addr < vmaddr || std::uint64_t(addr) + sectionSize >= k4GiB || addr + sectionSize - vmaddr > vmsize)
            return Bad("section larger than segment");
        m_CodeSections.push_back({addr, sectionSize, Read32(section + 40)});
    }
    return true;
}

bool DisassemblerMacho::ParseSegment64(std::uint64_t command, std::uint32_t size)
{
    if (!m_Is64)
        return Bad("LC_SEGMENT_64 not supported");
    // A 72-byte command header is followed by 80-byte section entries.
    if (size < 72)
        return Bad("bad LC_SEGMENT_64");
    const std::uint32_t sections = Read32(command + 64);
    // A segment without sections (the zero page, the link-edit data) takes no part at all.
    if (sections == 0)
        return true;
    const std::uint64_t vmaddr = Read64(command + 24);
    const std::uint64_t vmsize = Read64(command + 32);
    const std::uint64_t fileoff = Read64(command + 40);
    const std::uint64_t filesize = Read64(command + 48);
    // Keeping each value below 4 GiB means AddSegment's 32-bit truncation loses nothing.
    if (vmsize >= k4GiB || fileoff >= k4GiB || filesize >= k4GiB)
        return Bad("overflow");
    if (!AddSegment(vmaddr, vmsize, fileoff, filesize))
        return false;
    if (size < 72 + 80 * std::uint64_t(sections))
        return Bad("sections too small");
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint64_t section = command + 72 + 80 * std::uint64_t(i);
        if (!IsCodeSection(Read32(section + 64)))
            continue;
        const std::uint64_t addr = Read64(section + 32);
        const std::uint64_t sectionSize = Read64(section + 40);
        if (sectionSize >= k4GiB)
            return Bad("overflow");
        // addr - vmaddr is taken only after addr >= vmaddr holds, so it cannot wrap.
        if (addr < vmaddr || addr - vmaddr + sectionSize > vmsize)
            return Bad("section larger than segment");
        m_CodeSections.push_back({addr, static_cast<std::uint32_t>(sectionSize), Read32(section + 48)});
    }
    return true;
}

std::uint32_t DisassemblerMacho::FileOffsetToRva(std::uint64_t offset) const
{
    // An offset outside every segment gives rva 0.
    const std::int64_t i = m_SegmentsByFileOffset.Find(offset);
    if (i < 0)
        return 0;
    const Segment& s = m_Segments[static_cast<std::size_t>(i)];
    return static_cast<std::uint32_t>(s.vmaddr + (offset - s.fileoff));
}

bool DisassemblerMacho::IsInSegment(std::uint32_t rva) const
{
    return m_SegmentsByAddress.Find(rva) >= 0;
}

bool DisassemblerMacho::Disassemble(LabelledProgram* program)
{
    if (failure_reason())
        return false;
    program->set_image(m_Start, m_Length);
    program->set_image_base(0);
    try {
        m_Rel32Locations.clear();
        // Sections are scanned until the budget runs out; a section larger than what remains fails
        // the whole disassembly.
        std::uint64_t budget = ScanBudget();
        for (const CodeSection& s : m_CodeSections) {
            if (s.size > budget)
                return false;
            budget -= s.size;
            ScanSection(s);
        }
        // ParseFile merges these rvas in ascending order, so they must be sorted.
        std::sort(m_Rel32Locations.begin(), m_Rel32Locations.end());
        if (!ParseFile(program))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    program->AssignDefaultIndexes();
    return true;
}

void DisassemblerMacho::ScanSection(const CodeSection& section)
{
    const std::uint8_t* start = OffsetToPointer(section.offset);
    const std::uint32_t startRva = FileOffsetToRva(section.offset);
    std::size_t p = 0;
    while (p < section.size) {
        bool ripRelative;
        // A nonzero result is the offset of a 4-byte displacement inside the instruction at p.
        const std::size_t field = X86Rel32Field(start + p, section.size - p, m_Is64, &ripRelative);
        if (field != 0) {
            const std::uint32_t rva = startRva + static_cast<std::uint32_t>(p + field);
            // The target is counted from the end of the field: a field at rva 0x1005 holding 0x10
            // points to 0x1019.
            const std::uint32_t target = rva + static_cast<std::uint32_t>(ReadInt32(start + p + field)) + 4;
            if (IsInSegment(target)) {
                m_Rel32Locations.push_back(rva);
                // An accepted field is skipped whole; otherwise the scan moves on by one byte.
                p += field + 4;
                continue;
            }
        }
        ++p;
    }
}

bool DisassemblerMacho::ParseFile(LabelledProgram* program)
{
    std::uint64_t cursor = 0;
    std::size_t nextSection = 0;
    std::size_t rel = 0;
    while (cursor < m_Length) {
        // Sections are in file order; each is taken at most once, so an empty one cannot stop
        // the walk from moving on.
        while (nextSection < m_CodeSections.size() && m_CodeSections[nextSection].offset < cursor)
            ++nextSection;
        // After the last section, the rest of the file goes out as one byte run.
        if (nextSection == m_CodeSections.size())
            return program->PushBytes(OffsetToPointer(static_cast<std::uint32_t>(cursor)),
                                      static_cast<std::size_t>(m_Length - cursor));
        const CodeSection& section = m_CodeSections[nextSection++];
        if (!program->PushBytes(OffsetToPointer(static_cast<std::uint32_t>(cursor)),
                                static_cast<std::size_t>(section.offset - cursor)))
            return false;
        const std::uint64_t start = section.offset;
        const std::uint64_t end = start + section.size;
        const std::uint32_t origin = FileOffsetToRva(start);
        // Each section is preceded by its origin so that the rvas that follow are placed
        // correctly.
        if (!program->PushOrigin(origin))
            return false;
        std::uint64_t pos = start;
        while (pos < end) {
            const std::uint32_t rva = origin + static_cast<std::uint32_t>(pos - start);
            // rel only moves forward, past references behind the current rva.
            while (rel < m_Rel32Locations.size() && m_Rel32Locations[rel] < rva)
                ++rel;
            if (rel < m_Rel32Locations.size() && m_Rel32Locations[rel] == rva) {
                if (!InImage(pos, 4))
                    return false;
                // The displacement is read again from the file; unsigned addition wraps the same
                // way as a signed one.
                if (!program->PushRel32(program->FindOrAddRel32Label(rva + Read32(pos) + 4)))
                    return false;
                pos += 4;
                continue;
            }
            // A byte run stops at the next reference or at the section end: pos at rva 0x100 with
            // the next reference at 0x108 pushes 8 bytes.
            std::uint64_t next = end - pos;
            if (rel < m_Rel32Locations.size())
                next = std::min<std::uint64_t>(next, m_Rel32Locations[rel] - rva);
            if (!program->PushBytes(OffsetToPointer(static_cast<std::uint32_t>(pos)), static_cast<std::size_t>(next)))
                return false;
            pos += next;
        }
        cursor = end;
    }
    return true;
}

} // namespace binpatch
