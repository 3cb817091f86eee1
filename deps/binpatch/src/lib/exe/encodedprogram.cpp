/*
 * Stores a program as parallel tables: a list of ops plus origins, copy counts, plain bytes, label
 * indexes for absolute and relative references, and the label RVAs those indexes point at. The Add
 * calls append an op and, where it has one, its operand to the matching table, while DefineLabel
 * and EndLabels fill the RVA tables. WriteTo and StreamLength serialize the tables as separate
 * streams of variable-length integers, and ReadFrom reads them back under limits. AssembleTo
 * replays the ops in order, taking each operand from the next unread entry of its table and
 * regenerating PE or ELF relocation tables from where absolute references land.
 */
#include "exe/encodedprogram.h"

#include "exe/armreference.h"
#include "exe/executabletype.h"

#include <algorithm>
#include <cstring>

namespace binpatch {

namespace {

// Clears the offset within a 4 KiB page, so 0x12345 becomes 0x12000.
constexpr std::uint32_t kPageMask = 0xFFFFF000;
// Entries of one relocation block: one per 4-byte slot of a 4 KiB page. Duplicates past that
// number (only a crafted program makes them) go into a further block for the same page.
constexpr std::size_t kMaxEntriesPerBlock = 4096;
// An ELF relocation entry: the location and the type, four bytes each.
constexpr std::size_t kElfEntryLength = 8;

// Writes the count first, then each value, all as variable-length unsigned integers.
bool WriteTable(ByteSink* sink, const Uint32Vector& table)
{
    if (!sink->WriteVarUint32(static_cast<std::uint32_t>(table.size())))
        return false;
    for (std::uint32_t value : table) {
        if (!sink->WriteVarUint32(value))
            return false;
    }
    return true;
}

// Writes each value minus the one before it, modulo 2^32, so 0x1000, 0x1004, 0x1010 go out as 3,
// 0x1000, 4, 0xC. ReadDeltas sums with the same wraparound, so an unsorted table still reads back
// unchanged.
bool WriteDeltas(ByteSink* sink, const Uint32Vector& table)
{
    if (!sink->WriteVarUint32(static_cast<std::uint32_t>(table.size())))
        return false;
    std::uint32_t previous = 0;
    for (std::uint32_t value : table) {
        if (!sink->WriteVarUint32(value - previous))
            return false;
        previous = value;
    }
    return true;
}

// Every value takes at least one byte, so a count above the bytes left is corrupt; checking it
// first keeps a crafted count from reserving memory the stream cannot fill.
bool ReadCount(ByteSource* source, Uint32Vector* table, std::uint32_t* count, std::uint64_t max)
{
    if (!source->ReadVarUint32(count) || *count > source->Remaining() || *count > max)
        return false;
    table->clear();
    return table->reserve(*count);
}

bool ReadTable(ByteSource* source, Uint32Vector* table, std::uint64_t max)
{
    std::uint32_t count;
    if (!ReadCount(source, table, &count, max))
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t value;
        if (!source->ReadVarUint32(&value) || !table->push_back(value))
            return false;
    }
    return true;
}

// Must give exactly the bytes WriteTable writes for the same table, as DeltasLength must for
// WriteDeltas, because StreamLength reports these lengths.
std::uint64_t TableLength(const Uint32Vector& table)
{
    std::uint64_t length = VarUint32Length(static_cast<std::uint32_t>(table.size()));
    for (std::uint32_t value : table)
        length += VarUint32Length(value);
    return length;
}

std::uint64_t DeltasLength(const Uint32Vector& table)
{
    std::uint64_t length = VarUint32Length(static_cast<std::uint32_t>(table.size()));
    std::uint32_t previous = 0;
    for (std::uint32_t value : table) {
        length += VarUint32Length(value - previous);
        previous = value;
    }
    return length;
}

bool ReadDeltas(ByteSource* source, Uint32Vector* table, std::uint64_t max)
{
    std::uint32_t count;
    if (!ReadCount(source, table, &count, max))
        return false;
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t delta;
        if (!source->ReadVarUint32(&delta) || !table->push_back(value += delta))
            return false;
    }
    return true;
}

// Little-endian, low byte first, as is Append16.
bool Append32(ByteSink* sink, std::uint32_t value)
{
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return sink->Append(bytes, 4);
}

// Grows the sink only when its spare room is too short, then zeroes the tail in place and moves
// the length past it.
bool AppendZeros(ByteSink* sink, std::size_t n)
{
    if (n == 0)
        return true;
    if (n > sink->Spare() && !sink->Reserve(static_cast<std::size_t>(sink->Length()) + n))
        return false;
    std::memset(sink->Tail(), 0, n);
    sink->Extend(static_cast<std::uint32_t>(n));
    return true;
}

bool Append16(ByteSink* sink, std::uint32_t value)
{
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return sink->Append(bytes, 2);
}

// A bounded reader over one table.
class TableReader {
public:
    explicit TableReader(const Uint32Vector& table) : m_Table(table) { }
    // Fails once the table is used up, so an op list with more ops than operands stops assembly
    // instead of reading past the end; Done tells whether every entry was taken.
    bool Next(std::uint32_t* value)
    {
        if (m_Position >= m_Table.size())
            return false;
        *value = m_Table[m_Position++];
        return true;
    }
    bool Done() const { return m_Position == m_Table.size(); }

private:
    const Uint32Vector& m_Table;
    std::size_t m_Position = 0;
};

} // namespace

// Caps the element count of each stream, with each sum saturating at kNone so no limit wraps. With
// output = 100 the origin table may hold 101 entries and the op table 203. The label RVA tables
// (streams 5 and 6) are capped by labels, and the rest by output.
std::uint64_t ProgramLimits::MaxCount(std::size_t stream) const
{
    const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kNone - b ? kNone : a + b; };
    switch (stream) {
    case 0:
        return add(output, 1);
    case 1:
        return add(add(output, output), 3);
    case 5:
    case 6:
        return labels;
    default:
        return output;
    }
}

// Sizes the table to index + 1, sets new slots to kUnassigned and stores rva at index. Index 5 on
// an empty table gives six entries, the first five unassigned.
bool EncodedProgram::DefineLabel(Uint32Vector* rvas, std::uint32_t index, std::uint32_t rva)
{
    if (index >= Uint32Vector::kMaxSize)
        return false;
    if (!rvas->resize(static_cast<std::size_t>(index) + 1, kUnassigned))
        return false;
    (*rvas)[index] = rva;
    return true;
}

// Gives each unassigned RVA the value before it, or 0 at the start, so its delta is written as 0;
// 0x10, unassigned, 0x30 becomes 0x10, 0x10, 0x30.
void EncodedProgram::EndLabels()
{
    for (Uint32Vector* table : {&m_Abs32Rvas, &m_Rel32Rvas}) {
        std::uint32_t previous = 0;
        for (std::uint32_t& rva : *table) {
            if (rva == kUnassigned)
                rva = previous;
            previous = rva;
        }
    }
}

// Stops at the first reservation that fails.
bool EncodedProgram::Reserve(std::size_t ops, std::size_t copyBytes, std::size_t copies, std::size_t abs32,
                             std::size_t rel32, std::size_t origins)
{
    return m_Ops.reserve(ops) && m_CopyBytes.Reserve(copyBytes) && m_CopyCounts.reserve(copies)
           && m_Abs32Ix.reserve(abs32) && m_Rel32Ix.reserve(rel32) && m_Origins.reserve(origins);
}

bool EncodedProgram::AddOrigin(std::uint32_t rva)
{
    return m_Ops.push_back(OpOrigin) && m_Origins.push_back(rva);
}

// A single byte is stored as OpCopyByte with no count entry. A copy right after it turns that op
// into OpCopy with count 1 and then adds to it, so AddCopy(1) then AddCopy(3) leaves one OpCopy
// with count 4 and four bytes. A run that would pass 2^32 - 1 bytes fails.
bool EncodedProgram::AddCopy(std::uint32_t count, const void* bytes)
{
    if (!m_Ops.empty() && m_Ops.back() == OpCopyByte) {
        if (!m_CopyCounts.push_back(1))
            return false;
        m_Ops.back() = OpCopy;
    }
    if (!m_Ops.empty() && m_Ops.back() == OpCopy) {
        if (count > 0xFFFFFFFFu - m_CopyCounts.back())
            return false;
        m_CopyCounts.back() += count;
        return m_CopyBytes.Append(bytes, count);
    }
    if (count == 1)
        return m_Ops.push_back(OpCopyByte) && m_CopyBytes.Append(bytes, 1);
    return m_Ops.push_back(OpCopy) && m_CopyCounts.push_back(count) && m_CopyBytes.Append(bytes, count);
}

bool EncodedProgram::AddRel32(std::uint32_t index)
{
    return m_Ops.push_back(OpRel32) && m_Rel32Ix.push_back(index);
}

bool EncodedProgram::AddAbs32(std::uint32_t index)
{
    return m_Ops.push_back(OpAbs32) && m_Abs32Ix.push_back(index);
}

bool EncodedProgram::AddRel32Arm(std::uint16_t op, std::uint32_t index)
{
    return m_Ops.push_back(op) && m_Rel32Ix.push_back(index);
}

// Any type other than EXE_WIN_32_X86 gets the 64-bit relocation op.
bool EncodedProgram::AddPeMakeRelocs(int executableType)
{
    return m_Ops.push_back(executableType == EXE_WIN_32_X86 ? OpMakePeRelocs : OpMakePe64Relocs);
}

// Every stream must be present, and each is written whole before the next.
bool EncodedProgram::WriteTo(ByteSinkSet* streams) const
{
    for (std::size_t i = 0; i < kStreams; ++i) {
        ByteSink* sink = streams->stream(i);
        if (!sink)
            return false;
        // Ops are written one by one and are most of the values: room for them at once.
        if (i == 1 && !sink->Reserve(static_cast<std::size_t>(sink->Length()) + m_Ops.size() + 5))
            return false;
        if (!WriteStream(i, sink))
            return false;
    }
    return true;
}

// Stream 0 holds only the low 32 bits of the image base. Stream 2 is a byte count followed by the
// raw bytes.
bool EncodedProgram::WriteStream(std::size_t stream, ByteSink* sink) const
{
    switch (stream) {
    case 0:
        return sink->WriteVarUint32(static_cast<std::uint32_t>(m_ImageBase)) && WriteTable(sink, m_Origins);
    case 1:
        return WriteTable(sink, m_Ops);
    case 2: {
        const ByteSource bytes = copy_bytes();
        return sink->WriteVarUint32(static_cast<std::uint32_t>(bytes.Remaining()))
               && sink->Append(bytes.Buffer(), bytes.Remaining());
    }
    case 3:
        return WriteTable(sink, m_Abs32Ix);
    case 4:
        return WriteTable(sink, m_Rel32Ix);
    case 5:
        return WriteDeltas(sink, m_Abs32Rvas);
    case 6:
        return WriteDeltas(sink, m_Rel32Rvas);
    case 7:
        return WriteTable(sink, m_CopyCounts);
    default:
        return true;
    }
}

// Mirrors WriteStream byte for byte without writing anything.
std::uint64_t EncodedProgram::StreamLength(std::size_t stream) const
{
    switch (stream) {
    case 0:
        return VarUint32Length(static_cast<std::uint32_t>(m_ImageBase)) + TableLength(m_Origins);
    case 1:
        return TableLength(m_Ops);
    case 2: {
        const std::size_t n = copy_bytes().Remaining();
        return VarUint32Length(static_cast<std::uint32_t>(n)) + n;
    }
    case 3:
        return TableLength(m_Abs32Ix);
    case 4:
        return TableLength(m_Rel32Ix);
    case 5:
        return DeltasLength(m_Abs32Rvas);
    case 6:
        return DeltasLength(m_Rel32Rvas);
    case 7:
        return TableLength(m_CopyCounts);
    default:
        return 0;
    }
}

// Needs at least kStreams streams and reads them in the order they were written, checking each
// count against its limit. A failure part way can leave earlier tables already replaced.
bool EncodedProgram::ReadFrom(ByteSourceSet* streams, const ProgramLimits& limits)
{
    if (streams->Count() < kStreams)
        return false;
    ByteSource* s[kStreams];
    for (std::size_t i = 0; i < kStreams; ++i)
        s[i] = streams->stream(i);
    std::uint32_t base, length;
    if (!s[0]->ReadVarUint32(&base) || !ReadTable(s[0], &m_Origins, limits.MaxCount(0)))
        return false;
    m_ImageBase = base;
    if (!ReadTable(s[1], &m_Ops, limits.MaxCount(1)))
        return false;
    // The byte count must fit both in what is left of stream 2 and in the limit.
    if (!s[2]->ReadVarUint32(&length) || length > s[2]->Remaining() || length > limits.MaxCount(2))
        return false;
    // The plain bytes are most of a program: assembly reads them where they are.
    m_CopyBytes.Release();
    m_ReadCopyBytes.Init(s[2]->Buffer(), length);
    if (!s[2]->Skip(length))
        return false;
    if (!ReadTable(s[3], &m_Abs32Ix, limits.MaxCount(3)) || !ReadTable(s[4], &m_Rel32Ix, limits.MaxCount(4))
        || !ReadDeltas(s[5], &m_Abs32Rvas, limits.MaxCount(5)) || !ReadDeltas(s[6], &m_Rel32Rvas, limits.MaxCount(6))
        || !ReadTable(s[7], &m_CopyCounts, limits.MaxCount(7)))
        return false;
    // Leftover bytes in any stream reject the whole program.
    for (std::size_t i = 0; i < kStreams; ++i) {
        if (!s[i]->Empty())
            return false;
    }
    return true;
}

// Replays the ops while rva tracks the RVA of the next output byte: origins set it and every
// emitted byte advances it. After a PE relocation op, output goes to a side buffer, because the
// table's size is known only once every absolute location is recorded. The table is then written
// to the output with the side bytes appended after it.
bool EncodedProgram::AssembleTo(ByteSink* output)
{
    std::uint32_t rva = 0;
    TableReader origins(m_Origins), counts(m_CopyCounts), abs32Ix(m_Abs32Ix), rel32Ix(m_Rel32Ix);
    std::size_t bytePosition = 0;
    const ByteSource copyBytes = copy_bytes();
    const std::size_t byteCount = copyBytes.Remaining();
    const std::uint8_t* bytes = copyBytes.Buffer();
    ByteSink side;
    ByteSink* target = output;
    bool pePending = false;
    std::uint32_t peEntryType = 3;
    std::uint32_t elfType = 0;
    m_Abs32Locations.clear();
    // An ELF table has one entry per absolute reference, so without a PE table, whose size
    // depends on the pages, it is left as a gap that is filled at the end: the bytes behind it go
    // straight to the output instead of through a side buffer.
    bool peTable = false;
    std::size_t abs32Ops = 0;
    // A first pass finds whether a PE table will be built and how many absolute references the ops
    // hold.
    for (std::uint32_t op : m_Ops) {
        peTable = peTable || op == OpMakePeRelocs || op == OpMakePe64Relocs;
        abs32Ops += op == OpAbs32;
    }
    // Each index is used by one op: a table of more or fewer cannot assemble, and the gap is
    // never larger than the ops can fill.
    if (abs32Ops != m_Abs32Ix.size())
        return false;
    std::size_t elfGap = 0;

    for (std::uint32_t op : m_Ops) {
        switch (op) {
        case OpOrigin:
            if (!origins.Next(&rva))
                return false;
            break;
        case OpCopy: {
            std::uint32_t count;
            if (!counts.Next(&count) || count > byteCount - bytePosition
                || !target->Append(bytes + bytePosition, count))
                return false;
            bytePosition += count;
            rva += count;
            break;
        }
        case OpCopyByte:
            if (bytePosition >= byteCount || !target->Append(bytes + bytePosition, 1))
                return false;
            ++bytePosition;
            ++rva;
            break;
        case OpRel32: {
            std::uint32_t index;
            // The field holds the label's RVA minus the end of the field, so at rva 0x1000 a label
            // at 0x1100 gives 0xFC.
            if (!rel32Ix.Next(&index) || index >= m_Rel32Rvas.size()
                || !Append32(target, m_Rel32Rvas[index] - (rva + 4)))
                return false;
            rva += 4;
            break;
        }
        case OpAbs32: {
            std::uint32_t index;
            // Records where the field lands, for the relocation tables, and writes the label's RVA
            // plus the low 32 bits of the image base.
            if (!abs32Ix.Next(&index) || index >= m_Abs32Rvas.size() || !m_Abs32Locations.push_back(rva)
                || !Append32(target, m_Abs32Rvas[index] + static_cast<std::uint32_t>(m_ImageBase)))
                return false;
            rva += 4;
            break;
        }
        case OpMakePeRelocs:
        case OpMakePe64Relocs:
            // Only one PE relocation op is allowed; 3 or 10 is put into each of its entries.
            if (pePending)
                return false;
            pePending = true;
            peEntryType = op == OpMakePeRelocs ? 3 : 10;
            target = &side;
            break;
        case OpMakeElfRelocs:
        case OpMakeElfArmRelocs:
            // Only one ELF relocation op is allowed. When the ops also hold a PE relocation op,
            // the bytes after this one go to the side buffer.
            if (elfType != 0)
                return false;
            elfType = op == OpMakeElfRelocs ? 8 : 23;
            if (peTable) {
                target = &side;
                break;
            }
            // Without a PE table, the ELF table's place is reserved as zeros, 8 bytes per absolute
            // index, once it is checked that this cannot take the sink past kMaxSize.
            // FillElfRelocs writes the table there at the end.
            elfGap = output->Length();
            if (m_Abs32Ix.size() > (ByteSink::kMaxSize - output->Length()) / kElfEntryLength
                || !AppendZeros(output, kElfEntryLength * m_Abs32Ix.size()))
                return false;
            break;
        default: {
            // Any other op must lie in the ARM range, and its top four bits minus one give the
            // reference type, so top bits 2 mean type 1. The operand passed on is the displacement
            // from the current RVA to the label.
            if (op < OpFirstArm || op > OpLastArm)
                return false;
            const int type = static_cast<int>(op >> 12) - 1;
            std::uint32_t index, value;
            if (!rel32Ix.Next(&index) || index >= m_Rel32Rvas.size()
                || !DecompressArmOp(type, static_cast<std::uint16_t>(op),
                                    static_cast<std::int32_t>(m_Rel32Rvas[index] - rva), &value))
                return false;
            if (ArmOpSize(type) == 2) {
                if (!Append16(target, value))
                    return false;
                rva += 2;
            } else {
                // Thumb-2 instructions are two halfwords, the first one first.
                const bool thumb2 = type == ArmThumb2Branch25 || type == ArmThumb2Conditional21;
                // Swapping halves turns 0x12345678 into 0x56781234, so the high halfword 0x1234 is
                // written first.
                if (!Append32(target, thumb2 ? (value >> 16) | (value << 16) : value))
                    return false;
                rva += 4;
            }
            break;
        }
        }
    }
    // The PE table goes at the output's current end, where its op stood, and the bytes produced
    // after that op follow it.
    if (pePending && (!EmitPeRelocs(output, peEntryType) || !output->Append(&side)))
        return false;
    if (elfType != 0 && peTable && (!EmitElfRelocs(output, elfType) || !output->Append(&side)))
        return false;
    // Every count, copy byte and index must have been used, or the tables do not match the ops.
    if (!counts.Done() || bytePosition != byteCount || !abs32Ix.Done() || !rel32Ix.Done())
        return false;
    // Every index was used, so the gap holds one entry per location recorded.
    if (elfType != 0 && !peTable)
        FillElfRelocs(output->Buffer() + elfGap, elfType);
    return true;
}

// Ascending, except the last location recorded, which stays last: the order of the tables this
// engine has always regenerated.
void EncodedProgram::OrderAbs32Locations()
{
    if (m_Abs32Locations.size() > 1)
        std::sort(m_Abs32Locations.begin(), m_Abs32Locations.end() - 1);
}

// Groups the ordered locations into blocks of one page each, at most kMaxEntriesPerBlock entries,
// each with a page RVA and size header. An odd entry count gets a zero entry so every block is a
// multiple of four bytes. Locations 0x1004, 0x1010 and 0x2008 give a 12-byte block for page 0x1000
// and a padded 12-byte block for 0x2000. Because the last location stays last, it can open a
// second block for a page already seen.
bool EncodedProgram::EmitPeRelocs(ByteSink* output, std::uint32_t entryType)
{
    OrderAbs32Locations();
    const std::size_t n = m_Abs32Locations.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t page = m_Abs32Locations[i] & kPageMask;
        std::size_t end = i + 1;
        while (end < n && end - i < kMaxEntriesPerBlock && (m_Abs32Locations[end] & kPageMask) == page)
            ++end;
        const std::size_t entries = end - i;
        const bool pad = (entries % 2) != 0;
        const std::uint32_t size = static_cast<std::uint32_t>(8 + 2 * (entries + (pad ? 1 : 0)));
        if (!Append32(output, page) || !Append32(output, size))
            return false;
        for (; i < end; ++i) {
            if (!Append16(output, (entryType << 12) | (m_Abs32Locations[i] & 0xFFF)))
                return false;
        }
        if (pad && !Append16(output, 0))
            return false;
    }
    return true;
}

// Writes into the zeroed gap in place: for each location, the location and then the type, four
// bytes each, low byte first.
void EncodedProgram::FillElfRelocs(std::uint8_t* table, std::uint32_t relocationType)
{
    OrderAbs32Locations();
    for (std::uint32_t location : m_Abs32Locations) {
        for (std::uint32_t value : {location, relocationType}) {
            for (int i = 0; i < 4; ++i)
                *table++ = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
}

// Appends to the output the same entries that FillElfRelocs writes in place.
bool EncodedProgram::EmitElfRelocs(ByteSink* output, std::uint32_t relocationType)
{
    OrderAbs32Locations();
    for (std::uint32_t location : m_Abs32Locations) {
        if (!Append32(output, location) || !Append32(output, relocationType))
            return false;
    }
    return true;
}

} // namespace binpatch
