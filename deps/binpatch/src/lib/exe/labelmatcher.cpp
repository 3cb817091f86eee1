/*
 * Renumbers a new encoded program's labels after those of an old one. BuildText replays each
 * program into a ProgramText: its bytes with every reference masked by a mark of its kind, the
 * position and index of each reference, and runs that map text positions to addresses. Align diffs
 * the two texts and keeps the copied blocks. Match then collects votes per table, both from
 * references whose aligned old position holds a reference of the same table and from labels whose
 * targets land in aligned bytes. Assign turns the votes into a one-to-one mapping, and Renumber
 * rebuilds the new program through it, op by op.
 */
#include "exe/labelmatcher.h"

#include "diff/diff.h"
#include "exe/armreference.h"
#include "exe/executabletype.h"
#include "io/bytesink.h"
#include "io/bytesource.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

namespace binpatch {

namespace {

enum Table { Abs32 = 0, Rel32 = 1 };

// A reference in the text: where its mark starts, the label index the program gave it, and which
// table that index belongs to.
struct Reference {
    std::uint32_t position;
    std::uint32_t index;
    Table table;
};

// Bytes whose addresses follow one another, from one origin to the next.
struct Run {
    std::uint32_t rva;
    std::uint32_t position;
    std::uint32_t length;
};

// A program's bytes in operation order, every reference replaced by a fixed mark of its kind,
// so that code around references that moved still matches.
struct ProgramText {
    std::vector<std::uint8_t> bytes;
    std::vector<Reference> references;
    std::vector<Run> runs;
    // The same runs sorted by address for PositionOfRva; runs stays in the position order
    // TextBuilder appends them in, which RvaOfPosition searches.
    std::vector<Run> runsByRva;

    // upper_bound finds the first run starting above rva, and the one before it starts at or below
    // rva, so rva - it->rva cannot wrap. With runs {rva 0x1000, position 0, length 0x20} and {rva
    // 0x2000, position 0x20, length 0x10}, 0x2008 gives 0x28, while 0x1030 falls in the gap and
    // gives false. Of runs with the same address, the stable sort keeps position order and the
    // latest one is chosen.
    bool PositionOfRva(std::uint32_t rva, std::uint32_t* position) const
    {
        auto it = std::upper_bound(runsByRva.begin(), runsByRva.end(), rva,
                                   [](std::uint32_t value, const Run& run) { return value < run.rva; });
        if (it == runsByRva.begin())
            return false;
        --it;
        if (rva - it->rva >= it->length)
            return false;
        *position = it->position + (rva - it->rva);
        return true;
    }

    // The inverse lookup; each run starts where the previous one closed, so at most one run holds
    // a position.
    bool RvaOfPosition(std::uint32_t position, std::uint32_t* rva) const
    {
        auto it = std::upper_bound(runs.begin(), runs.end(), position,
                                   [](std::uint32_t value, const Run& run) { return value < run.position; });
        if (it == runs.begin())
            return false;
        --it;
        if (position - it->position >= it->length)
            return false;
        *rva = it->rva + (position - it->position);
        return true;
    }

    // References are in ascending position because marks are appended as the text grows; only a
    // reference starting exactly at position counts, not one whose mark covers it.
    const Reference* ReferenceAt(std::uint32_t position) const
    {
        auto it = std::lower_bound(references.begin(), references.end(), position,
                                   [](const Reference& r, std::uint32_t value) { return r.position < value; });
        return it != references.end() && it->position == position ? &*it : nullptr;
    }
};

class TextBuilder {
public:
    explicit TextBuilder(ProgramText* text) : m_Text(text) {}

    void Origin(std::uint32_t rva)
    {
        Close();
        m_Rva = rva;
        m_RunStart = Position();
        m_RunRva = rva;
    }
    void Bytes(const std::uint8_t* bytes, std::size_t n)
    {
        m_Text->bytes.insert(m_Text->bytes.end(), bytes, bytes + n);
        m_Rva += static_cast<std::uint32_t>(n);
    }
    // The mark holds the op's two low bytes, a byte that differs between Abs32 and Rel32, and a
    // constant byte, and only its first size bytes are written. It never depends on the index, so
    // references to renumbered labels still compare equal in the diff. The reference is recorded
    // before Bytes moves the position on.
    void Mark(Table table, std::uint32_t index, std::uint32_t size, std::uint16_t op)
    {
        m_Text->references.push_back({Position(), index, table});
        const std::uint8_t mark[4] = {static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(op >> 8),
                                      static_cast<std::uint8_t>(table == Abs32 ? 0xA5 : 0x5A), 0xC3};
        Bytes(mark, size);
    }
    // Empty runs are not recorded; either way the next run starts at the current position and
    // address. Bytes before the first origin form a run at address 0.
    void Close()
    {
        if (Position() > m_RunStart)
            m_Text->runs.push_back({m_RunRva, m_RunStart, Position() - m_RunStart});
        m_RunStart = Position();
        m_RunRva = m_Rva;
    }

private:
    std::uint32_t Position() const { return static_cast<std::uint32_t>(m_Text->bytes.size()); }

    ProgramText* m_Text;
    std::uint32_t m_Rva = 0;
    std::uint32_t m_RunStart = 0;
    std::uint32_t m_RunRva = 0;
};

// The program's bytes as assembly would give them, less the relocation tables it regenerates.
// Returns false for a program that would not assemble.
bool BuildText(const EncodedProgram& program, ProgramText* text)
{
    TextBuilder builder(text);
    // Counts four bytes per reference, the size of each x86 mark; ARM marks take their size from
    // ArmOpSize instead.
    text->bytes.reserve(program.copy_bytes().Remaining() + 4 * (program.abs32_ix().size() + program.rel32_ix().size()));
    // Each counter walks its own stream as ops consume it. Every read is checked first, so ops
    // that ask for more than their streams hold give false rather than reading past them.
    std::size_t origin = 0, count = 0, abs32 = 0, rel32 = 0;
    std::size_t byte = 0;
    const std::uint8_t* bytes = program.copy_bytes().Buffer();
    const std::size_t byteCount = program.copy_bytes().Remaining();
    for (std::uint32_t op : program.ops()) {
        switch (op) {
        case EncodedProgram::OpOrigin:
            if (origin >= program.origins().size())
                return false;
            builder.Origin(program.origins()[origin++]);
            break;
        case EncodedProgram::OpCopy: {
            if (count >= program.copy_counts().size())
                return false;
            const std::uint32_t n = program.copy_counts()[count++];
            if (n > byteCount - byte)
                return false;
            builder.Bytes(bytes + byte, n);
            byte += n;
            break;
        }
        case EncodedProgram::OpCopyByte:
            if (byte >= byteCount)
                return false;
            builder.Bytes(bytes + byte++, 1);
            break;
        case EncodedProgram::OpRel32:
            if (rel32 >= program.rel32_ix().size())
                return false;
            builder.Mark(Rel32, program.rel32_ix()[rel32++], 4, 0);
            break;
        case EncodedProgram::OpAbs32:
            if (abs32 >= program.abs32_ix().size())
                return false;
            builder.Mark(Abs32, program.abs32_ix()[abs32++], 4, 0);
            break;
        // Relocation tables add no text: they are regenerated, so there is nothing in them to
        // align.
        case EncodedProgram::OpMakePeRelocs:
        case EncodedProgram::OpMakePe64Relocs:
        case EncodedProgram::OpMakeElfRelocs:
        case EncodedProgram::OpMakeElfArmRelocs:
            break;
        default:
            // Any other op must lie in the ARM range; op >> 12 minus one gives the mark's size
            // through ArmOpSize, and the op's low 16 bits fill the mark.
            if (op < EncodedProgram::OpFirstArm || op > EncodedProgram::OpLastArm || rel32 >= program.rel32_ix().size())
                return false;
            builder.Mark(Rel32, program.rel32_ix()[rel32++], ArmOpSize(static_cast<int>(op >> 12) - 1),
                         static_cast<std::uint16_t>(op));
            break;
        }
    }
    builder.Close();
    text->runsByRva = text->runs;
    std::stable_sort(text->runsByRva.begin(), text->runsByRva.end(),
                     [](const Run& a, const Run& b) { return a.rva < b.rva; });
    return true;
}

// New positions [newPosition, newPosition + length) correspond to old ones from oldPosition.
struct Aligned {
    std::uint32_t newPosition;
    std::uint32_t oldPosition;
    std::uint32_t length;
};

// The alignment a diff finds between the two texts: its control triples say which new bytes
// were taken from which old ones.
bool Align(const ProgramText& old, const ProgramText& fresh, std::vector<Aligned>* alignment)
{
    // The plain diff is parsed back: a method byte, varints for the new size and for the lengths
    // of the control, diff and extra sections, then the control section as a substream.
    ByteSink diff;
    if (!GenerateDiff(ByteSource(old.bytes.data(), old.bytes.size()), ByteSource(fresh.bytes.data(), fresh.bytes.size()),
                      &diff, false, DiffMethod_Plain))
        return false;
    ByteSource source(diff.Buffer(), diff.Length());
    std::uint8_t method;
    std::uint32_t newSize, controlLength, diffLength, extraLength;
    ByteSource control;
    if (!source.Read(&method, 1) || !source.ReadVarUint32(&newSize) || !source.ReadVarUint32(&controlLength)
        || !source.ReadVarUint32(&diffLength) || !source.ReadVarUint32(&extraLength)
        || !source.ReadSubstream(controlLength, &control))
        return false;
    // The x bytes of each triple become one aligned block; then the new position moves on by x + y
    // and the old one by x + z. The triples (4, 2, -1) and (3, 0, 0) give the blocks {new 0, old
    // 0, length 4} and {new 6, old 3, length 3}. Triples with x <= 0 add no block.
    std::int64_t newPosition = 0, oldPosition = 0;
    while (!control.Empty()) {
        std::int32_t x, y, z;
        if (!control.ReadVarInt32(&x) || !control.ReadVarInt32(&y) || !control.ReadVarInt32(&z))
            return false;
        if (x > 0)
            alignment->push_back({static_cast<std::uint32_t>(newPosition), static_cast<std::uint32_t>(oldPosition),
                                  static_cast<std::uint32_t>(x)});
        newPosition += std::int64_t(x) + y;
        oldPosition += std::int64_t(x) + z;
    }
    return true;
}

// Searched like PositionOfRva, over blocks in the ascending new position that Align appends them
// in; a position between blocks has no old counterpart.
bool OldPositionOf(const std::vector<Aligned>& alignment, std::uint32_t position, std::uint32_t* oldPosition)
{
    auto it = std::upper_bound(alignment.begin(), alignment.end(), position,
                               [](std::uint32_t value, const Aligned& a) { return value < a.newPosition; });
    if (it == alignment.begin())
        return false;
    --it;
    if (position - it->newPosition >= it->length)
        return false;
    *oldPosition = it->oldPosition + (position - it->newPosition);
    return true;
}

const Uint32Vector& Rvas(const EncodedProgram& program, Table table)
{
    return table == Abs32 ? program.abs32_rvas() : program.rel32_rvas();
}

// The old label whose address is exactly `rva`; default indexes ascend with the address.
bool OldIndexOfRva(const Uint32Vector& rvas, std::uint32_t rva, std::uint32_t* index)
{
    // Only an exact address matches; a target that falls inside another label's range does not.
    const std::uint32_t* it = std::lower_bound(rvas.begin(), rvas.end(), rva);
    if (it == rvas.end() || *it != rva)
        return false;
    *index = static_cast<std::uint32_t>(it - rvas.begin());
    return true;
}

using Votes = std::unordered_map<std::uint64_t, std::uint32_t>;

// A target that lies in aligned bytes counts as much as a reference at an aligned place: it
// speaks for the label whichever references moved. (Weighting either kind more made the patches
// of the corpus larger.)
constexpr std::uint32_t kTargetWeight = 1;

// Fresh index in the high half, old in the low, so repeated evidence for the same pairing adds up
// under one key.
void Vote(Votes* votes, std::uint32_t freshIndex, std::uint32_t oldIndex, std::uint32_t weight)
{
    (*votes)[(std::uint64_t(freshIndex) << 32) | oldIndex] += weight;
}

struct Candidate {
    std::uint32_t votes;
    std::uint32_t freshIndex;
    std::uint32_t oldIndex;
};

// New index for each default index of the fresh table: matched ones take their old label's
// index, the others the indexes after the old table in ascending address.
std::vector<std::uint32_t> Assign(const Votes& votes, const std::vector<bool>& used, std::size_t oldCount)
{
    // The full ordering by votes, then fresh index, then old index makes the result independent of
    // the map's iteration order.
    std::vector<Candidate> candidates;
    candidates.reserve(votes.size());
    for (const auto& vote : votes)
        candidates.push_back({vote.second, static_cast<std::uint32_t>(vote.first >> 32),
                              static_cast<std::uint32_t>(vote.first)});
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.votes != b.votes)
            return a.votes > b.votes;
        if (a.freshIndex != b.freshIndex)
            return a.freshIndex < b.freshIndex;
        return a.oldIndex < b.oldIndex;
    });
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::vector<std::uint32_t> mapping(used.size(), kNone);
    std::vector<bool> taken(oldCount, false);
    // The strongest pairing wins, and any later candidate reusing either label is skipped. With
    // (f0, o3) at 5 votes, (f1, o3) at 4 and (f0, o1) at 2, f0 takes o3, f1 loses o3 and stays
    // unmatched, and (f0, o1) is skipped.
    for (const Candidate& c : candidates) {
        if (mapping[c.freshIndex] != kNone || taken[c.oldIndex])
            continue;
        mapping[c.freshIndex] = c.oldIndex;
        taken[c.oldIndex] = true;
    }
    // Unmatched used labels get indexes from oldCount upwards in ascending fresh index, which is
    // ascending address; unused unmatched ones keep kNone and are never defined.
    std::uint32_t next = static_cast<std::uint32_t>(oldCount);
    for (std::size_t i = 0; i < mapping.size(); ++i) {
        if (mapping[i] == kNone && used[i])
            mapping[i] = next++;
    }
    return mapping;
}

std::vector<bool> UsedLabels(const EncodedProgram& program, Table table)
{
    std::vector<bool> used(Rvas(program, table).size(), false);
    for (std::uint32_t index : table == Abs32 ? program.abs32_ix() : program.rel32_ix()) {
        if (index < used.size())
            used[index] = true;
    }
    return used;
}

// The fresh program with its label indexes replaced through the mappings.
std::unique_ptr<EncodedProgram> Renumber(const EncodedProgram& fresh, const std::vector<std::uint32_t> (&mapping)[2],
                                         const std::vector<bool> (&used)[2])
{
    std::unique_ptr<EncodedProgram> result(new (std::nothrow) EncodedProgram);
    if (!result)
        return nullptr;
    result->set_image_base(fresh.image_base());
    // Only used labels are defined, each at its mapped index with its own address, all before
    // EndLabels and the ops.
    for (Table table : {Abs32, Rel32}) {
        const Uint32Vector& rvas = Rvas(fresh, table);
        for (std::size_t i = 0; i < rvas.size(); ++i) {
            if (!used[table][i])
                continue;
            const bool ok = table == Abs32 ? result->DefineAbs32Label(mapping[table][i], rvas[i])
                                           : result->DefineRel32Label(mapping[table][i], rvas[i]);
            if (!ok)
                return nullptr;
        }
    }
    result->EndLabels();
    if (!result->Reserve(fresh.ops().size(), fresh.copy_bytes().Remaining(), fresh.copy_counts().size(),
                         fresh.abs32_ix().size(), fresh.rel32_ix().size(), fresh.origins().size()))
        return nullptr;
    std::size_t origin = 0, count = 0, abs32 = 0, rel32 = 0, byte = 0;
    const std::uint8_t* bytes = fresh.copy_bytes().Buffer();
    // Replays every op in order: origins and bytes pass unchanged, and each reference goes through
    // its table's mapping. Any failed add gives null.
    for (std::uint32_t op : fresh.ops()) {
        bool ok = true;
        switch (op) {
        case EncodedProgram::OpOrigin:
            ok = result->AddOrigin(fresh.origins()[origin++]);
            break;
        case EncodedProgram::OpCopy: {
            const std::uint32_t n = fresh.copy_counts()[count++];
            ok = result->AddCopy(n, bytes + byte);
            byte += n;
            break;
        }
        case EncodedProgram::OpCopyByte:
            ok = result->AddCopy(1, bytes + byte++);
            break;
        case EncodedProgram::OpRel32:
            ok = result->AddRel32(mapping[Rel32][fresh.rel32_ix()[rel32++]]);
            break;
        case EncodedProgram::OpAbs32:
            ok = result->AddAbs32(mapping[Abs32][fresh.abs32_ix()[abs32++]]);
            break;
        case EncodedProgram::OpMakePeRelocs:
            ok = result->AddPeMakeRelocs(EXE_WIN_32_X86);
            break;
        case EncodedProgram::OpMakePe64Relocs:
            ok = result->AddPeMakeRelocs(EXE_WIN_32_X64);
            break;
        case EncodedProgram::OpMakeElfRelocs:
            ok = result->AddElfMakeRelocs();
            break;
        case EncodedProgram::OpMakeElfArmRelocs:
            ok = result->AddElfArmMakeRelocs();
            break;
        default:
            ok = result->AddRel32Arm(static_cast<std::uint16_t>(op), mapping[Rel32][fresh.rel32_ix()[rel32++]]);
            break;
        }
        if (!ok)
            return nullptr;
    }
    return result;
}

std::unique_ptr<EncodedProgram> Match(const EncodedProgram& old, const EncodedProgram& fresh)
{
    ProgramText oldText, freshText;
    if (!BuildText(old, &oldText) || !BuildText(fresh, &freshText))
        return nullptr;
    std::vector<Aligned> alignment;
    if (!Align(oldText, freshText, &alignment))
        return nullptr;

    Votes votes[2];
    // References at aligned places.
    for (const Reference& reference : freshText.references) {
        std::uint32_t oldPosition;
        // A reference votes once, and only when its mark's start is aligned and an old reference
        // of the same table starts exactly at the aligned position.
        if (!OldPositionOf(alignment, reference.position, &oldPosition))
            continue;
        const Reference* counterpart = oldText.ReferenceAt(oldPosition);
        if (counterpart && counterpart->table == reference.table)
            Vote(&votes[reference.table], reference.index, counterpart->index, 1);
    }
    // Targets in aligned bytes.
    for (Table table : {Abs32, Rel32}) {
        const Uint32Vector& rvas = Rvas(fresh, table);
        for (std::size_t i = 0; i < rvas.size(); ++i) {
            std::uint32_t position, oldPosition, oldRva, oldIndex;
            // The target is followed through the fresh runs, the alignment and the old runs back
            // to an old address, which must be exactly an old label's address in the same table.
            if (freshText.PositionOfRva(rvas[i], &position) && OldPositionOf(alignment, position, &oldPosition)
                && oldText.RvaOfPosition(oldPosition, &oldRva) && OldIndexOfRva(Rvas(old, table), oldRva, &oldIndex))
                Vote(&votes[table], static_cast<std::uint32_t>(i), oldIndex, kTargetWeight);
        }
    }

    std::vector<std::uint32_t> mapping[2];
    std::vector<bool> used[2];
    for (Table table : {Abs32, Rel32}) {
        used[table] = UsedLabels(fresh, table);
        mapping[table] = Assign(votes[table], used[table], Rvas(old, table).size());
    }
    return Renumber(fresh, mapping, used);
}

} // namespace

std::unique_ptr<EncodedProgram> MatchLabels(const EncodedProgram& old, const EncodedProgram& fresh)
{
    // Allocation failure anywhere in matching gives null, the same result as any other failure.
    try {
        return Match(old, fresh);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace binpatch
