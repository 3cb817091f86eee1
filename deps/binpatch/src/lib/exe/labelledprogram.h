#ifndef BINPATCH_LABELLEDPROGRAM_H
#define BINPATCH_LABELLEDPROGRAM_H

#include "exe/encodedprogram.h"
#include "io/chunkedvector.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace binpatch {

struct Label {
    std::uint32_t rva = 0;
    std::int32_t index = -1;
    std::int32_t count = 0;
    // Position in its table; instructions refer to labels by it.
    std::uint32_t slot = 0;
};

// Labels by target address.
class LabelTable {
public:
    Label* FindOrAdd(std::uint32_t rva);
    Label& at(std::uint32_t slot) { return m_Labels[slot]; }
    const Label& at(std::uint32_t slot) const { return m_Labels[slot]; }
    std::size_t size() const { return m_Labels.size(); }
    // The slots of the labels not removed, in ascending address.
    bool Sort(std::vector<std::uint32_t>* order) const;
    // Removes every label used `count` times or less; removed labels stay for the instructions
    // that refer to them.
    void RemoveUsedAtMost(std::int32_t count) { m_RemovedAtMost = count; }
    bool Removed(const Label& label) const { return label.count <= m_RemovedAtMost; }
    void Release();

private:
    bool Rehash(std::size_t buckets);

    ChunkedVector<Label> m_Labels;
    std::int32_t m_RemovedAtMost = -1;
    // Open addressing: slot + 1, 0 for an empty bucket.
    std::vector<std::uint32_t> m_Buckets;
};

// What a disassembler makes of an executable: instructions that, replayed in order, give back
// its bytes, with recognised references turned into labels.
//
// Instructions are 64-bit records: the kind in the low four bits, the payload above. Byte runs
// hold an offset into the executable's image rather than a pointer, and runs that continue one
// another are merged, so plain bytes cost almost nothing however they are pushed; the encoded
// program is the same either way, because consecutive copies merge there too. An ARM reference
// keeps its op and op size in the record and the image offset of its instruction in a side
// table, which only trimming reads.
class LabelledProgram {
public:
    enum Kind {
        KindOrigin = 0,
        KindPeRelocs = 1,
        KindElfRelocs = 2,
        KindByte = 3,
        KindRel32 = 4,
        KindAbs32 = 5,
        KindRel32Arm = 6,
        KindElfArmRelocs = 7,
        KindBytes = 8,
    };

    static constexpr std::size_t kMaxInstructions = 0x3FFFFFFF;
    static constexpr int kTrimThreshold = 5;

    explicit LabelledProgram(int executableType) : m_Type(executableType) {}

    int executable_type() const { return m_Type; }
    void set_image_base(std::uint64_t base) { m_ImageBase = base; }
    std::uint64_t image_base() const { return m_ImageBase; }
    // The bytes that byte runs and ARM references point into; they must outlive the program.
    void set_image(const std::uint8_t* start, std::size_t length);

    bool PushOrigin(std::uint32_t rva) { return Push(KindOrigin | (std::uint64_t(rva) << 32)); }
    bool PushByte(std::uint8_t value) { return Cover(1) && Push(KindByte | (std::uint64_t(value) << 4)); }
    bool PushBytes(const std::uint8_t* bytes, std::size_t count);
    bool PushRel32(Label* label) { return PushReference(KindRel32, label); }
    bool PushAbs32(Label* label) { return PushReference(KindAbs32, label); }
    bool PushRel32Arm(std::uint16_t op, Label* label, const std::uint8_t* instruction, std::uint16_t opSize);
    bool PushPeRelocs() { return Push(KindPeRelocs); }
    bool PushElfRelocs() { return Push(KindElfRelocs); }
    bool PushElfArmRelocs() { return Push(KindElfArmRelocs); }

    Label* FindOrAddAbs32Label(std::uint32_t rva) { return FindOrAdd(&m_Abs32, rva); }
    Label* FindOrAddRel32Label(std::uint32_t rva) { return FindOrAdd(&m_Rel32, rva); }

    void AssignDefaultIndexes();
    bool TrimLabels();
    std::unique_ptr<EncodedProgram> Encode() { return EncodeInstructions(false); }
    // The same, giving back the instructions' memory as they are encoded; the program is left
    // without instructions.
    std::unique_ptr<EncodedProgram> EncodeAndRelease();

    std::size_t instruction_count() const { return m_Count; }
    const LabelTable& abs32_labels() const { return m_Abs32; }
    const LabelTable& rel32_labels() const { return m_Rel32; }

private:
    static constexpr std::uint32_t kMaxRun = (1u << 28) - 1;
    // The 12-bit op size field of an ARM reference record; also stands for the size 0xFFFF.
    static constexpr std::uint32_t kUnknownArmOpSize = 0xFFF;

    bool Push(std::uint64_t record);
    bool PushReference(Kind kind, Label* label);
    Label* FindOrAdd(LabelTable* table, std::uint32_t rva);
    std::uint64_t& Record(std::size_t i) { return m_Records[i]; }
    std::uint64_t Record(std::size_t i) const { return m_Records[i]; }
    std::unique_ptr<EncodedProgram> EncodeInstructions(bool release);
    bool DefineLabels(EncodedProgram* encoded) const;
    // Puts each reference's label index where its slot was, so the label tables can go before
    // the encoded tables grow.
    void ResolveIndexesAndReleaseLabels();
    std::uint32_t IndexOf(const LabelTable& table, std::uint64_t record) const
    {
        return m_Resolved ? static_cast<std::uint32_t>(record >> 32)
                          : static_cast<std::uint32_t>(table.at(static_cast<std::uint32_t>(record >> 32)).index);
    }
    bool InImage(const std::uint8_t* bytes, std::size_t count) const;
    // Counts the image bytes an instruction stands for; false past the limit.
    bool Cover(std::size_t count);

    int m_Type;
    std::uint64_t m_ImageBase = 0;
    const std::uint8_t* m_Image = nullptr;
    std::size_t m_ImageLength = 0;
    // A program gives its image once; a crafted header that lists the same bytes again and
    // again must not make it grow without bound.
    std::uint64_t m_Covered = 0;
    std::uint64_t m_CoverLimit = ~std::uint64_t(0);
    ChunkedVector<std::uint64_t> m_Records;
    std::size_t m_Count = 0;
    ChunkedVector<std::uint32_t> m_ArmOffsets;
    LabelTable m_Abs32;
    LabelTable m_Rel32;
    bool m_Resolved = false;
};

} // namespace binpatch

#endif
