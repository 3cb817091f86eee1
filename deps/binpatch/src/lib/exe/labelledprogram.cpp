/*
 * Collects a disassembled executable as a compact list of 64-bit records plus two label tables,
 * then turns it into an EncodedProgram. Each record keeps its kind in the low four bits; byte runs
 * keep a 28-bit length and a 32-bit image offset, and references keep their label's slot in the
 * high half. LabelTable is an open-addressing hash from target address to label;
 * AssignDefaultIndexes numbers labels by ascending address, and for ELF ARM TrimLabels turns
 * rarely used ARM references back into bytes. set_image must come before any bytes are pushed, and
 * TrimLabels before encoding with release, which frees the ARM offsets and the labels.
 */
#include "exe/labelledprogram.h"

#include "exe/executabletype.h"
#include "log.h"

#include <algorithm>
#include <new>
#include <random>

namespace binpatch {

namespace {

// The low four bits of every record name its kind, so there are at most 16 kinds, matching the
// counts array in EncodeInstructions.
constexpr std::uint64_t kKindMask = 0xF;

// The top 32 bits hold the image offset of a byte run, the slot (or, once resolved, the index) of
// a label, or the address of an origin.
std::uint32_t High(std::uint64_t record)
{
    return static_cast<std::uint32_t>(record >> 32);
}

// Bits 4 to 31 hold the length of a byte run, or the byte itself for a single-byte record.
std::uint32_t Field(std::uint64_t record)
{
    return static_cast<std::uint32_t>(record) >> 4;
}

// Keyed per process, so that no crafted set of addresses can be made to collide; the key
// affects only where labels sit in the hash table, never the program.
struct HashKey {
    std::uint64_t xorKey;
    std::uint64_t multiplier;
};

const HashKey& Key()
{
    // Built once, on first use; the multiplier is forced odd so that multiplying is a bijection on
    // 64-bit values and distinct inputs keep distinct products.
    static const HashKey key = [] {
        std::random_device device;
        const std::uint64_t a = (std::uint64_t(device()) << 32) | device();
        const std::uint64_t b = (std::uint64_t(device()) << 32) | device();
        return HashKey{a, b | 1};
    }();
    return key;
}

std::size_t Bucket(std::uint32_t rva, std::size_t buckets)
{
    // The low bits of a product depend only on the low bits of its input, and the mask keeps only
    // low bits, so the high bits are folded down first. The bucket count must be a power of two
    // for the mask to work.
    std::uint64_t h = (rva ^ Key().xorKey) * Key().multiplier;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (buckets - 1);
}

} // namespace

Label* LabelTable::FindOrAdd(std::uint32_t rva)
{
    // At most three quarters full: short probes, and buckets cost under 11 bytes a label.
    if (m_Buckets.empty() || (m_Labels.size() + 1) * 4 > m_Buckets.size() * 3) {
        if (!Rehash(m_Buckets.empty() ? 1024 : m_Buckets.size() * 2))
            return nullptr;
    }
    std::size_t b = Bucket(rva, m_Buckets.size());
    // Linear probing; bucket values are slot + 1, so 0 marks an empty bucket, and the load limit
    // guarantees the loop reaches one.
    while (m_Buckets[b] != 0) {
        Label& label = m_Labels[m_Buckets[b] - 1];
        if (label.rva == rva)
            return &label;
        b = (b + 1) & (m_Buckets.size() - 1);
    }
    // The cap keeps slot + 1 within 32 bits while 0 stays free to mean empty.
    if (m_Labels.size() >= 0xFFFFFFFEu || !m_Labels.push_back(Label()))
        return nullptr;
    Label& label = m_Labels.back();
    label.rva = rva;
    // The slot is the label's position in m_Labels, which Sort relies on when it indexes m_Labels
    // by slot.
    label.slot = static_cast<std::uint32_t>(m_Labels.size() - 1);
    m_Buckets[b] = label.slot + 1;
    return &label;
}

bool LabelTable::Rehash(std::size_t buckets)
{
    // The new buckets are built aside, so on allocation failure the old table is still intact.
    std::vector<std::uint32_t> fresh;
    try {
        fresh.assign(buckets, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Addresses are unique within a table, so reinsertion never meets a match and each label just
    // takes the first empty bucket.
    for (std::size_t i = 0; i < m_Labels.size(); ++i) {
        const Label& label = m_Labels[i];
        std::size_t b = Bucket(label.rva, buckets);
        while (fresh[b] != 0)
            b = (b + 1) & (buckets - 1);
        fresh[b] = label.slot + 1;
    }
    m_Buckets.swap(fresh);
    return true;
}

void LabelTable::Release()
{
    m_Labels.clear();
    // Swapping with an empty vector frees the buckets' memory, which clear would keep.
    std::vector<std::uint32_t>().swap(m_Buckets);
}

// Yields the slots of labels not removed, ordered by ascending address; addresses are unique
// within a table, so there are no ties. Returns false, with order possibly partial, when memory
// runs out.
bool LabelTable::Sort(std::vector<std::uint32_t>* order) const
{
    try {
        order->clear();
        order->reserve(m_Labels.size());
        for (std::size_t i = 0; i < m_Labels.size(); ++i) {
            if (!Removed(m_Labels[i]))
                order->push_back(m_Labels[i].slot);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::sort(order->begin(), order->end(),
              [this](std::uint32_t a, std::uint32_t b) { return m_Labels[a].rva < m_Labels[b].rva; });
    return true;
}

void LabelledProgram::set_image(const std::uint8_t* start, std::size_t length)
{
    m_Image = start;
    m_ImageLength = length;
    // Bounds all bytes counted by Cover, so the records stay bounded by the image size: a
    // 1000-byte image allows 6096.
    m_CoverLimit = 2 * std::uint64_t(length) + 4096;
}

bool LabelledProgram::Cover(std::size_t count)
{
    // Written as a subtraction so the sum cannot overflow; covered never exceeds the limit because
    // it only grows after passing this check.
    if (count > m_CoverLimit - m_Covered)
        return false;
    m_Covered += count;
    return true;
}

bool LabelledProgram::InImage(const std::uint8_t* bytes, std::size_t count) const
{
    // Accepts ranges inside the image, including empty ones at its end, whose end offset still
    // fits in 32 bits, because records store offsets in 32 bits.
    return m_Image && bytes >= m_Image && static_cast<std::size_t>(bytes - m_Image) <= m_ImageLength
           && count <= m_ImageLength - static_cast<std::size_t>(bytes - m_Image)
           && static_cast<std::size_t>(bytes - m_Image) + count <= 0xFFFFFFFFu;
}

bool LabelledProgram::Push(std::uint64_t record)
{
    if (m_Count >= kMaxInstructions)
        return false;
    if (!m_Records.push_back(record))
        return false;
    ++m_Count;
    return true;
}

bool LabelledProgram::PushBytes(const std::uint8_t* bytes, std::size_t count)
{
    if (!InImage(bytes, count) || !Cover(count))
        return false;
    std::uint32_t offset = static_cast<std::uint32_t>(bytes - m_Image);
    // Extends a byte run that ends exactly where these bytes start, up to kMaxRun. For example, a
    // 50-byte run at offset 100 followed by 30 bytes at 150 becomes one 80-byte run. A run already
    // at kMaxRun gets n = 0 and is left unchanged.
    if (count > 0 && m_Count > 0) {
        std::uint64_t& last = Record(m_Count - 1);
        const std::uint32_t lastCount = Field(last);
        if ((last & kKindMask) == KindBytes && std::uint64_t(High(last)) + lastCount == offset) {
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, kMaxRun - lastCount));
            last = KindBytes | (std::uint64_t(lastCount + n) << 4) | (std::uint64_t(High(last)) << 32);
            offset += n;
            count -= n;
        }
    }
    // Whatever is left goes into new runs of at most kMaxRun bytes each; a count of zero pushes
    // nothing.
    while (count > 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, kMaxRun));
        if (!Push(KindBytes | (std::uint64_t(n) << 4) | (std::uint64_t(offset) << 32)))
            return false;
        offset += n;
        count -= n;
    }
    return true;
}

bool LabelledProgram::PushReference(Kind kind, Label* label)
{
    if (!label) {
        // The table could not grow: out of memory, or past the 2^32 labels a slot can name.
        CASTLOG_ERROR << "out of memory for the label table";
        return false;
    }
    // A reference counts as the 4 bytes of its operand against the coverage limit; the record
    // holds its kind and the label's slot.
    return Cover(4) && Push(kind | (std::uint64_t(label->slot) << 32));
}

bool LabelledProgram::PushRel32Arm(std::uint16_t op, Label* label, const std::uint8_t* instruction,
                                   std::uint16_t opSize)
{
    if (!label) {
        // The table could not grow: out of memory, or past the 2^32 labels a slot can name.
        CASTLOG_ERROR << "out of memory for the label table";
        return false;
    }
    // 0xFFFF means the instruction size is unknown: it covers no bytes and is stored as
    // kUnknownArmOpSize. Any other size must be below that value so the two cases stay distinct.
    if (opSize >= kUnknownArmOpSize && opSize != 0xFFFF)
        return false;
    const std::size_t size = opSize == 0xFFFF ? 0 : opSize;
    if (!InImage(instruction, size) || !Cover(size))
        return false;
    const std::uint64_t sizeField = opSize == 0xFFFF ? kUnknownArmOpSize : opSize;
    // Record layout: kind in bits 0-3, op in bits 4-19, size from bit 20, slot in the high 32
    // bits. The instruction's image offset goes to m_ArmOffsets, one entry per ARM record in
    // record order, which TrimLabels walks in step with the records.
    return m_ArmOffsets.push_back(static_cast<std::uint32_t>(instruction - m_Image))
           && Push(KindRel32Arm | (std::uint64_t(op) << 4) | (sizeField << 20) | (std::uint64_t(label->slot) << 32));
}

Label* LabelledProgram::FindOrAdd(LabelTable* table, std::uint32_t rva)
{
    // Each lookup counts as one use of the label; TrimLabels compares these counts with its
    // threshold.
    Label* label = table->FindOrAdd(rva);
    if (label)
        ++label->count;
    return label;
}

void LabelledProgram::AssignDefaultIndexes()
{
    std::vector<std::uint32_t> order;
    // Each table is numbered from 0 by ascending address on its own, so abs32 and rel32 indexes
    // overlap. If sorting runs out of memory, this table and any not yet reached keep their
    // current indexes.
    for (LabelTable* table : {&m_Abs32, &m_Rel32}) {
        if (!table->Sort(&order))
            return;
        std::int32_t index = 0;
        for (std::uint32_t slot : order) {
            Label& label = table->at(slot);
            // Indexes are expected to still be -1 (unassigned); an index already set is logged but
            // overwritten anyway.
            if (label.index != -1)
                CASTLOG_ERROR << "REACHED UNREACHABLE";
            label.index = index++;
        }
    }
}

bool LabelledProgram::TrimLabels()
{
    // Only ELF ARM programs are trimmed; for every other type this succeeds without changing
    // anything.
    if (m_Type != EXE_ELF_32_ARM)
        return true;
    CASTLOG_DEBUG << "TrimLabels: threshold " << kTrimThreshold;
    // Drops rel32 labels used at most kTrimThreshold times; the loop below then turns their ARM
    // references back into the instruction's own bytes.
    m_Rel32.RemoveUsedAtMost(kTrimThreshold);
    std::size_t arm = 0;
    for (std::size_t i = 0; i < m_Count; ++i) {
        std::uint64_t& record = Record(i);
        if ((record & kKindMask) != KindRel32Arm)
            continue;
        // The offset is taken before the use check so the offsets stay in step with every ARM
        // record, including the ones that are kept.
        const std::uint32_t offset = m_ArmOffsets[arm++];
        if (m_Rel32.at(High(record)).count > kTrimThreshold)
            continue;
        const std::uint32_t opSize = static_cast<std::uint32_t>(record >> 20) & kUnknownArmOpSize;
        // Without a known, nonzero size the instruction's bytes cannot be restored, so trimming
        // fails.
        if (opSize == 0 || opSize == kUnknownArmOpSize)
            return false;
        // Example: a 4-byte instruction at offset 0x200 becomes a 4-byte run at 0x200; it is not
        // merged with neighbouring runs.
        record = KindBytes | (std::uint64_t(opSize) << 4) | (std::uint64_t(offset) << 32);
    }
    return true;
}

std::unique_ptr<EncodedProgram> LabelledProgram::EncodeAndRelease()
{
    // Encoding with release frees the labels and each consumed record chunk as it goes. Clearing
    // afterwards leaves the program empty even when encoding fails.
    std::unique_ptr<EncodedProgram> encoded = EncodeInstructions(true);
    m_Records.clear();
    m_Count = 0;
    return encoded;
}

bool LabelledProgram::DefineLabels(EncodedProgram* encoded) const
{
    // Each label fills the table entry of its own index, so the order of definition does not
    // matter and no sort is needed.
    for (std::size_t slot = 0; slot < m_Abs32.size(); ++slot) {
        const Label& label = m_Abs32.at(static_cast<std::uint32_t>(slot));
        // Removed labels are skipped, leaving gaps in the index tables that EndLabels fills.
        if (!m_Abs32.Removed(label) && !encoded->DefineAbs32Label(static_cast<std::uint32_t>(label.index), label.rva))
            return false;
    }
    for (std::size_t slot = 0; slot < m_Rel32.size(); ++slot) {
        const Label& label = m_Rel32.at(static_cast<std::uint32_t>(slot));
        if (!m_Rel32.Removed(label) && !encoded->DefineRel32Label(static_cast<std::uint32_t>(label.index), label.rva))
            return false;
    }
    encoded->EndLabels();
    return true;
}

void LabelledProgram::ResolveIndexesAndReleaseLabels()
{
    for (std::size_t i = 0; i < m_Count; ++i) {
        std::uint64_t& record = Record(i);
        const std::uint64_t kind = record & kKindMask;
        // Only reference records carry a label, and ARM references share the rel32 table.
        const LabelTable* table = kind == KindAbs32 ? &m_Abs32 : kind == KindRel32 || kind == KindRel32Arm ? &m_Rel32 : nullptr;
        // Keeps the low word and puts the label's index where its slot was, so the records no
        // longer need the tables, which are freed next.
        if (table)
            record = (record & 0xFFFFFFFFu) | (std::uint64_t(IndexOf(*table, record)) << 32);
    }
    m_Resolved = true;
    m_Abs32.Release();
    m_Rel32.Release();
}

std::unique_ptr<EncodedProgram> LabelledProgram::EncodeInstructions(bool release)
{
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return nullptr;
    encoded->set_image_base(m_ImageBase);
    // Labels are written before release, because releasing frees the tables they are read from.
    if (!DefineLabels(encoded.get()))
        return nullptr;
    if (release) {
        // Release clears the ARM offsets, so TrimLabels can no longer work on this program
        // afterwards.
        m_ArmOffsets.clear();
        ResolveIndexesAndReleaseLabels();
    }

    // First pass: counts each kind and the bytes to copy, so Reserve can size every table exactly.
    // A single-byte record counts as one copy and one byte. Example: runs of 10 and 6 bytes plus 3
    // single bytes give 19 bytes in 5 copies.
    std::size_t counts[16] = {};
    std::uint64_t copyBytes = 0;
    for (std::size_t i = 0; i < m_Count; ++i) {
        const std::uint64_t record = Record(i);
        ++counts[record & kKindMask];
        if ((record & kKindMask) == KindBytes)
            copyBytes += Field(record);
    }
    copyBytes += counts[KindByte];
    const std::size_t copies = counts[KindBytes] + counts[KindByte];
    // The total is checked in 64 bits before it is narrowed to size_t.
    if (copyBytes > ByteSink::kMaxSize
        || !encoded->Reserve(m_Count, static_cast<std::size_t>(copyBytes), copies,
                             counts[KindAbs32], counts[KindRel32] + counts[KindRel32Arm], counts[KindOrigin]))
        return nullptr;

    for (std::size_t i = 0; i < m_Count; ++i) {
        const std::uint64_t record = Record(i);
        bool ok = true;
        // Second pass: each record becomes one EncodedProgram op, and any failure drops the whole
        // result. A record of unknown kind is logged and adds nothing.
        switch (record & kKindMask) {
        case KindOrigin:
            ok = encoded->AddOrigin(High(record));
            break;
        case KindPeRelocs:
            ok = encoded->AddPeMakeRelocs(m_Type);
            break;
        case KindElfRelocs:
            ok = encoded->AddElfMakeRelocs();
            break;
        case KindByte: {
            const std::uint8_t byte = static_cast<std::uint8_t>(Field(record));
            ok = encoded->AddCopy(1, &byte);
            break;
        }
        case KindRel32:
            ok = encoded->AddRel32(IndexOf(m_Rel32, record));
            break;
        case KindAbs32:
            ok = encoded->AddAbs32(IndexOf(m_Abs32, record));
            break;
        case KindRel32Arm:
            ok = encoded->AddRel32Arm(static_cast<std::uint16_t>(record >> 4), IndexOf(m_Rel32, record));
            break;
        case KindElfArmRelocs:
            ok = encoded->AddElfArmMakeRelocs();
            break;
        case KindBytes:
            // A run copies its bytes straight from the image, so the image must still be alive at
            // this point.
            ok = encoded->AddCopy(Field(record), m_Image + High(record));
            break;
        default:
            CASTLOG_ERROR << "REACHED UNREACHABLE" << "Unknown Insn OP kind";
            break;
        }
        if (!ok)
            return nullptr;
        // Once the last record of a chunk is encoded, that chunk is freed, so the records and the
        // encoded tables need not all be held at once.
        if (release && ((i + 1) % ChunkedVector<std::uint64_t>::kChunkSize) == 0)
            m_Records.ReleaseChunkOf(i);
    }
    return encoded;
}

} // namespace binpatch
