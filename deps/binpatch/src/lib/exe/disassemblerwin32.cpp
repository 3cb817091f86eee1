/*
 * Reads a PE header and its section table, then turns the image into a LabelledProgram of plain
 * bytes, origins and labelled references. CheckHeader has to succeed first: it fills the sections,
 * data directories and interval indexes that every later lookup goes through, and Disassemble
 * refuses to run after a failure. Disassemble gathers absolute reference locations from the base
 * relocation table and relative ones by scanning each .text section. It sorts both lists and walks
 * the file in raw-data order. Two cursors into the sorted lists persist across regions during that
 * walk and only move forward.
 */
#include "exe/disassemblerwin32.h"

#include "exe/x86rel32.h"
#include "log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace binpatch {

namespace {

// Each section table entry holds an 8-byte name followed by the size and address fields read
// below, at offsets 8 to 20 within the entry.
constexpr std::uint32_t kSectionHeaderSize = 40;

} // namespace

DisassemblerWin32::DisassemblerWin32(const std::uint8_t* start, std::size_t length, bool x64)
    : Disassembler(start, length), m_X64(x64)
{
}

bool DisassemblerWin32::IsText(const Section& section)
{
    // Six bytes include the terminating zero, so only a name that is exactly .text matches;
    // .textbss differs at byte 5.
    return std::memcmp(section.name, ".text", 6) == 0;
}

bool DisassemblerWin32::CheckHeader()
{
    // The DOS header must at least reach the 4-byte field at offset 60 that holds the PE header's
    // offset.
    if (m_Length < 64)
        return Bad("Too small");
    if (m_Start[0] != 'M' || m_Start[1] != 'Z')
        return Bad("Not MZ");
    const std::uint64_t pe = Read32(60);
    // pe + 24 is where the optional header starts, after the 4-byte signature and the 20-byte file
    // header, so all of those must lie inside the file.
    if (pe >= m_Length || pe == 0 || pe + 24 >= m_Length)
        return Bad("Bad offset to PE header");
    if (pe % 8 != 0)
        return Bad("Misaligned PE header");
    if (Read32(pe) != 0x00004550)
        return Bad("no PE signature");
    // Both counts come from the file header that follows the signature: the section count at pe +
    // 6 and the optional header size at pe + 20.
    const std::uint32_t numberOfSections = Read16(pe + 6);
    const std::uint32_t sizeOfOptionalHeader = Read16(pe + 20);
    const std::uint64_t optional = pe + 24;
    if (optional + sizeOfOptionalHeader >= m_Length)
        return Bad("optional header past end of file");
    if (sizeOfOptionalHeader < 2)
        return Bad("optional header no magic");
    const std::uint16_t magic = Read16(optional);
    // fixedSize is the part of the optional header before the data directories; its last four
    // bytes, at 92 or 108, hold the directory count read below.
    std::uint32_t fixedSize;
    if (magic == 0x20B) {
        m_Pe32Plus = true;
        fixedSize = 112;
    } else if (magic == 0x10B) {
        m_Pe32Plus = false;
        fixedSize = 96;
    } else {
        return Bad("unrecognized magic");
    }
    if (sizeOfOptionalHeader < fixedSize)
        return Bad("optional header too short");
    // PE32+ keeps an 8-byte image base at offset 24, while PE32 has a 4-byte one at 28.
    m_ImageBase = m_Pe32Plus ? Read64(optional + 24) : Read32(optional + 28);
    m_SizeOfImage = Read32(optional + 56);
    m_NumberOfDataDirectories = Read32(optional + (m_Pe32Plus ? 108 : 92));
    if (!ReadDataDirectories(optional, sizeOfOptionalHeader, fixedSize))
        return Bad("malformed data directory");

    // The section table follows the optional header directly, so its position depends on the
    // declared size, not on fixedSize.
    const std::uint64_t table = optional + sizeOfOptionalHeader;
    if (!InImage(table, std::uint64_t(numberOfSections) * kSectionHeaderSize))
        return Bad("section table outside image");
    // end becomes the furthest end of any section's raw data, which is then passed to
    // ReduceLength. Sections at 0x400 + 0x200 and 0x600 + 0x1000 give 0x1600.
    std::uint64_t end = 0;
    try {
        m_Sections.clear();
        m_Sections.reserve(numberOfSections);
        for (std::uint32_t i = 0; i < numberOfSections; ++i) {
            const std::uint64_t h = table + std::uint64_t(i) * kSectionHeaderSize;
            Section s;
            std::memcpy(s.name, m_Start + h, 8);
            s.virtualSize = Read32(h + 8);
            s.virtualAddress = Read32(h + 12);
            s.sizeOfRawData = Read32(h + 16);
            s.pointerToRawData = Read32(h + 20);
            m_Sections.push_back(s);
            m_HasText = m_HasText || IsText(s);
            end = std::max(end, std::uint64_t(s.pointerToRawData) + s.sizeOfRawData);
        }
    } catch (const std::bad_alloc&) {
        return Bad("Out of memory");
    }
    // m_ByRawData keeps pointers into m_Sections, so the indexes are built only after the vector
    // has stopped growing; changing m_Sections afterwards would leave them dangling.
    if (!BuildIndexes())
        return Bad("Out of memory");
    ReduceLength(end);

    // The bitness is checked only after the table is read, so a rejected file still has its
    // sections and indexes filled.
    if (!m_X64 && m_Pe32Plus)
        return Bad("64 bit executables are not supported by this disassembler");
    if (m_X64 && !m_Pe32Plus)
        return Bad("32 bit executables are not supported by this disassembler");
    if (!m_HasText)
        return Bad("Resource-only executables are not yet supported");
    return Good();
}

// Reads only the listed directories. Each one is cleared first, so a directory at or beyond the
// declared count stays at rva 0 and size 0. Entry k sits at fixedSize + 8 * k, rva first and size
// after. For PE32 the base relocation directory (k = 5) is at 96 + 40 = 136 within the optional
// header.
bool DisassemblerWin32::ReadDataDirectories(std::uint64_t optional, std::uint32_t sizeOfOptionalHeader,
                                            std::uint32_t fixedSize)
{
    struct Entry {
        std::uint32_t index;
        DataDirectory* directory;
    };
    const Entry entries[] = {
        {0, &m_ExportTable},           {1, &m_ImportTable},        {2, &m_ResourceTable},
        {3, &m_ExceptionTable},        {5, &m_BaseRelocationTable}, {11, &m_BoundImportTable},
        {12, &m_ImportAddressTable},   {13, &m_DelayImportDescriptor}, {14, &m_ClrRuntimeHeader},
    };
    for (const Entry& entry : entries) {
        *entry.directory = DataDirectory();
        if (entry.index >= m_NumberOfDataDirectories)
            continue;
        const std::uint32_t at = fixedSize + 8 * entry.index;
        if (at >= sizeOfOptionalHeader)
            return false;
        if (optional + at + 8 >= m_Length)
            return false;
        entry.directory->rva = Read32(optional + at);
        entry.directory->size = Read32(optional + at + 4);
        // A directory larger than the whole image makes the header malformed.
        if (entry.directory->size > m_SizeOfImage)
            return false;
    }
    return true;
}

// Builds both interval indexes from the section table in table order, so the value Find returns is
// a position in m_Sections. It also sorts the sections that have raw data by file offset.
bool DisassemblerWin32::BuildIndexes()
{
    std::vector<IntervalIndex::Interval> virtualRanges, rawRanges;
    try {
        m_ByRawData.clear();
        for (const Section& s : m_Sections) {
            virtualRanges.push_back({s.virtualAddress, std::uint64_t(s.virtualAddress) + s.virtualSize});
            rawRanges.push_back({s.pointerToRawData, std::uint64_t(s.pointerToRawData) + s.sizeOfRawData});
            if (s.sizeOfRawData != 0)
                m_ByRawData.push_back(&s);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::stable_sort(m_ByRawData.begin(), m_ByRawData.end(),
                     [](const Section* a, const Section* b) { return a->pointerToRawData < b->pointerToRawData; });
    m_RawOverlap = false;
    // reach is the furthest raw end seen so far, and a section starting before it overlaps an
    // earlier one. For example, 0x400 + 0x200 followed by a section at 0x500 sets m_RawOverlap.
    std::uint64_t reach = 0;
    for (const Section* s : m_ByRawData) {
        m_RawOverlap = m_RawOverlap || s->pointerToRawData < reach;
        reach = std::max(reach, std::uint64_t(s->pointerToRawData) + s->sizeOfRawData);
    }
    return m_ByVirtualAddress.Build(virtualRanges) && m_ByRawRange.Build(rawRanges);
}

// Maps through the section whose virtual range holds rva; the part of a virtual size past the raw
// data has no file bytes and fails. With virtualAddress 0x1000 and raw data at 0x400 of size
// 0x200, rva 0x1010 gives 0x410 and rva 0x1300 fails.
bool DisassemblerWin32::RvaToFileOffset(std::uint32_t rva, std::uint32_t* offset) const
{
    const std::int64_t i = m_ByVirtualAddress.Find(rva);
    if (i >= 0) {
        const Section& s = m_Sections[static_cast<std::size_t>(i)];
        const std::uint32_t delta = rva - s.virtualAddress;
        if (delta >= s.sizeOfRawData)
            return false;
        const std::uint64_t result = std::uint64_t(s.pointerToRawData) + delta;
        if (result > 0xFFFFFFFFu)
            return false;
        *offset = static_cast<std::uint32_t>(result);
        return true;
    }
    // An rva of 0 or 2 outside every section maps to the same file offset.
    if (rva == 0 || rva == 2) {
        *offset = rva;
        return true;
    }
    CASTLOG_ERROR << "REACHED UNREACHABLE";
    return false;
}

// Inverts the mapping above through the raw-range index; in that section, offset 0x410 gives
// 0x1010.
std::uint32_t DisassemblerWin32::FileOffsetToRva(std::uint64_t offset) const
{
    const std::int64_t i = m_ByRawRange.Find(offset);
    if (i < 0)
        return 0;
    const Section& s = m_Sections[static_cast<std::size_t>(i)];
    return s.virtualAddress + static_cast<std::uint32_t>(offset - s.pointerToRawData);
}

// Binary search over m_ByRawData, which BuildIndexes sorted by pointerToRawData, for the first
// section starting at or after offset. A section that began before offset is never returned, even
// if it reaches past it.
const DisassemblerWin32::Section* DisassemblerWin32::NextSection(std::uint64_t offset) const
{
    const auto it = std::lower_bound(m_ByRawData.begin(), m_ByRawData.end(), offset,
                                     [](const Section* s, std::uint64_t value) { return s->pointerToRawData < value; });
    return it == m_ByRawData.end() ? nullptr : *it;
}

// The order matters. ScanSection binary-searches the absolute locations, so they are sorted before
// the scan, and ParseRegion's forward-only cursors need both lists ascending. For 32-bit images
// only the low 32 bits of the image base reach the program.
bool DisassemblerWin32::Disassemble(LabelledProgram* program)
{
    if (failure_reason())
        return false;
    program->set_image(m_Start, m_Length);
    program->set_image_base(m_X64 ? m_ImageBase : static_cast<std::uint32_t>(m_ImageBase));
    try {
        if (!ParseRelocs())
            return false;
        std::sort(m_Abs32Locations.begin(), m_Abs32Locations.end());
        if (!ScanRel32())
            return false;
        std::sort(m_Rel32Locations.begin(), m_Rel32Locations.end());
        if (!ParseFile(program))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    program->AssignDefaultIndexes();
    return true;
}

// Each block holds a 4-byte page RVA and a 4-byte size that includes this header, then 2-byte
// entries. The top four bits of an entry are its type and the low twelve an offset in the page.
// Type 0 entries are skipped, and any type other than 3 (x86) or 10 (x64) rejects the file. Entry
// 0x3010 in a block for page 0x2000 gives location 0x2010.
bool DisassemblerWin32::ParseRelocs()
{
    m_Abs32Locations.clear();
    const DataDirectory& directory = m_BaseRelocationTable;
    if (directory.size == 0)
        return true;
    std::uint32_t offset;
    if (!RvaToFileOffset(directory.rva, &offset) || !InImage(offset, directory.size))
        return Bad(".relocs outside image");
    const std::uint64_t end = std::uint64_t(offset) + directory.size;
    // A table under 9 bytes cannot hold a block header plus one entry, so it yields no locations.
    if (directory.size < 9)
        return true;
    const std::uint32_t ownType = m_X64 ? 10 : 3;
    std::uint64_t block = offset;
    for (;;) {
        const std::uint32_t page = Read32(block);
        const std::uint32_t size = Read32(block + 4);
        if (size < 8 || size % 4 != 0)
            return Bad("unreasonable relocs block");
        if (!InImage(block, size))
            return Bad(".relocs block outside image");
        for (std::uint64_t e = block + 8; e < block + size; e += 2) {
            const std::uint16_t entry = Read16(e);
            const std::uint32_t type = entry >> 12;
            if (type == 0)
                continue;
            if (type != ownType)
                return Bad("unknown type of reloc");
            m_Abs32Locations.push_back(page + (entry & 0xFFF));
        }
        block += size;
        // Stops once 8 bytes or fewer are left, too few for another header with an entry.
        if (block + 8 >= end)
            return true;
    }
}

// Walks sections in file order and scans those named .text. offset jumps past each section's raw
// data, so NextSection never returns a section that starts inside one already walked, and such a
// section is skipped.
bool DisassemblerWin32::ScanRel32()
{
    m_Rel32Locations.clear();
    std::uint64_t offset = 0;
    while (offset < m_Length) {
        const Section* s = NextSection(offset);
        if (!s)
            break;
        if (IsText(*s) && !ScanSection(*s))
            return false;
        offset = std::max<std::uint64_t>(offset, s->pointerToRawData) + s->sizeOfRawData;
    }
    return true;
}

// Scans byte by byte for instructions with a 32-bit displacement, stepping over the relocation
// table's bytes whole. When raw ranges overlap, an offset's RVA comes from the raw-range index
// rather than from this section's own base.
bool DisassemblerWin32::ScanSection(const Section& section)
{
    if (!InImage(section.pointerToRawData, section.sizeOfRawData))
        return false;
    const std::uint8_t* base = OffsetToPointer(section.pointerToRawData);
    const std::size_t size = section.sizeOfRawData;
    const std::uint64_t sectionStart = section.virtualAddress;
    const std::uint64_t sectionEnd = sectionStart + section.virtualSize;
    const DataDirectory& relocs = m_BaseRelocationTable;
    std::size_t p = 0;
    while (p < size) {
        const std::uint32_t rva = m_RawOverlap ? FileOffsetToRva(std::uint64_t(section.pointerToRawData) + p)
                                               : section.virtualAddress + static_cast<std::uint32_t>(p);
        if (relocs.size != 0 && rva == relocs.rva) {
            p += relocs.size;
            continue;
        }
        bool ripRelative;
        // A zero field offset means no displacement starts at this byte.
        const std::size_t field = X86Rel32Field(base + p, size - p, m_X64, &ripRelative);
        if (field == 0) {
            ++p;
            continue;
        }
        const std::uint32_t fieldRva = rva + static_cast<std::uint32_t>(field);
        // An absolute location from fieldRva - 3 to fieldRva + 3 overlaps the 4-byte field, so the
        // field is not taken and the scan resumes at the end of the absolute field. A field at
        // 0x1005 (section at 0x1000, p = 4, field = 1) and an absolute location at 0x1003 give p =
        // 4 + 1 + 4 - 2 = 7, rva 0x1007.
        const std::uint32_t low = fieldRva >= 3 ? fieldRva - 3 : 0;
        const auto abs32 = std::lower_bound(m_Abs32Locations.begin(), m_Abs32Locations.end(), low);
        if (abs32 != m_Abs32Locations.end() && std::uint64_t(*abs32) < std::uint64_t(fieldRva) + 4) {
            // Continue right after the absolute reference's field.
            p = p + field + 4 + static_cast<std::size_t>(std::int64_t(*abs32) - std::int64_t(fieldRva));
            continue;
        }
        // The target is relative to the end of the field, so a field at 0x1001 holding 0x10 points
        // at 0x1015. It is kept only below SizeOfImage and, unless RIP-relative, within this
        // section's virtual range; otherwise the scan moves on by one byte.
        const std::uint32_t target = fieldRva + static_cast<std::uint32_t>(ReadInt32(base + p + field)) + 4;
        const bool inSection = target >= sectionStart && target < sectionEnd;
        if (target < m_SizeOfImage && (ripRelative || inSection)) {
            m_Rel32Locations.push_back(fieldRva);
            p += field + 4;
        } else {
            ++p;
        }
    }
    return true;
}

// Resets the cursors, then walks sections in file order. Bytes between sections are pushed plain,
// and each section's raw data goes through ParseRegion. Nothing past the last section's raw data
// is pushed.
bool DisassemblerWin32::ParseFile(LabelledProgram* program)
{
    m_Abs32Next = 0;
    m_Rel32Next = 0;
    std::uint64_t cursor = 0;
    while (cursor < m_Length) {
        const Section* s = NextSection(cursor);
        if (!s)
            break;
        if (cursor < s->pointerToRawData) {
            if (!InImage(cursor, s->pointerToRawData - cursor)
                || !program->PushBytes(OffsetToPointer(static_cast<std::uint32_t>(cursor)),
                                       static_cast<std::size_t>(s->pointerToRawData - cursor)))
                return false;
        }
        const std::uint64_t start = std::max<std::uint64_t>(cursor, s->pointerToRawData);
        if (!InImage(start, s->sizeOfRawData))
            return false;
        const std::uint64_t end = start + s->sizeOfRawData;
        if (!ParseRegion(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), program))
            return false;
        cursor = end;
    }
    return true;
}

// Pushes an origin at the region's RVA, then walks the region. The relocation table becomes a
// single marker and its bytes are dropped. A location in either sorted list becomes a 4-byte
// labelled reference, and everything else goes out as plain bytes in runs.
bool DisassemblerWin32::ParseRegion(std::uint32_t start, std::uint32_t end, LabelledProgram* program)
{
    const std::uint32_t origin = FileOffsetToRva(start);
    if (!program->PushOrigin(origin))
        return false;
    const DataDirectory& relocs = m_BaseRelocationTable;
    const std::uint32_t imageBase = static_cast<std::uint32_t>(m_ImageBase);
    std::uint64_t pos = start;
    while (pos < end) {
        const std::uint32_t rva = origin + static_cast<std::uint32_t>(pos - start);
        if (rva == relocs.rva) {
            if (!program->PushPeRelocs())
                return false;
            if (relocs.size != 0) {
                pos += relocs.size;
                continue;
            }
        }
        // The cursors are shared across regions and skip every location below the current RVA.
        while (m_Abs32Next < m_Abs32Locations.size() && m_Abs32Locations[m_Abs32Next] < rva)
            ++m_Abs32Next;
        while (m_Rel32Next < m_Rel32Locations.size() && m_Rel32Locations[m_Rel32Next] < rva)
            ++m_Rel32Next;
        const bool absHere = m_Abs32Next < m_Abs32Locations.size() && m_Abs32Locations[m_Abs32Next] == rva;
        const bool relHere = m_Rel32Next < m_Rel32Locations.size() && m_Rel32Locations[m_Rel32Next] == rva;
        if (absHere || relHere) {
            if (!InImage(pos, 4))
                return false;
            const std::uint32_t value = Read32(pos);
            // An absolute value becomes an RVA by removing the low 32 bits of the image base. A
            // relative one points past its field, so rva 0x1000 holding 0x20 labels 0x1024. A
            // location in both lists is taken as absolute.
            Label* label = absHere ? program->FindOrAddAbs32Label(value - imageBase)
                                   : program->FindOrAddRel32Label(rva + value + 4);
            if (!(absHere ? program->PushAbs32(label) : program->PushRel32(label)))
                return false;
            pos += 4;
            continue;
        }
        // Plain bytes up to the next position where something happens.
        std::uint64_t next = end - pos;
        // Each limit lies above rva, since a cursor never rests below it and an equal one was
        // handled above, so every run is at least one byte. With rva 0x1000, the next absolute
        // location at 0x1008 and a relative one at 0x1010, 8 bytes are pushed.
        if (m_Abs32Next < m_Abs32Locations.size())
            next = std::min<std::uint64_t>(next, m_Abs32Locations[m_Abs32Next] - rva);
        if (m_Rel32Next < m_Rel32Locations.size())
            next = std::min<std::uint64_t>(next, m_Rel32Locations[m_Rel32Next] - rva);
        if (relocs.rva > rva)
            next = std::min<std::uint64_t>(next, relocs.rva - rva);
        if (!program->PushBytes(OffsetToPointer(static_cast<std::uint32_t>(pos)), static_cast<std::size_t>(next)))
            return false;
        pos += next;
    }
    return true;
}

} // namespace binpatch
