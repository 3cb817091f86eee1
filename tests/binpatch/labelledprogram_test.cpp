/*
 * Exercises LabelledProgram, which records an executable's instructions against labels for the
 * addresses they refer to and encodes them into an EncodedProgram's streams. A program is built by
 * setting its image, pushing an origin and instructions, and then calling AssignDefaultIndexes.
 * TrimLabels may run before Encode or EncodeAndRelease. The tests check reference counting,
 * address-order indexing, label trimming for ARM, and that releasing while encoding leaves the
 * written streams unchanged.
 */
#include "exe/executabledetection.h"
#include "exe/executabletype.h"
#include "exe/labelledprogram.h"
#include "exe/programtransform.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using binpatch::LabelledProgram;
using namespace binpatch_test;

namespace {

std::vector<std::uint32_t> Table(const binpatch::Uint32Vector& v)
{
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

// Collects every logged message whatever its level; the tests expect that messages logged while an
// instance lives reach it.
class AllLevels : public castlog::LogBase {
public:
    void Write(const std::string& message, int, const std::string&, const std::string&, const std::string&,
               const std::string&) override
    {
        messages.push_back(message);
    }
    std::vector<std::string> messages;
};

// Thumb B<cond> instructions (2 bytes each) referring to labels at 0x100, 0x200 and 0x300, made
// 6, 5 and 6 times.
LabelledProgram ArmProgram(int type, const Bytes& image)
{
    LabelledProgram p(type);
    p.set_image(image.data(), image.size());
    EXPECT_TRUE(p.PushOrigin(0));
    const std::pair<std::uint32_t, int> uses[] = {{0x100, 6}, {0x200, 5}, {0x300, 6}};
    // at walks the image two bytes per instruction, so the 17 references use all 34 bytes that the
    // tests pass in.
    std::size_t at = 0;
    for (const auto& use : uses) {
        for (int i = 0; i < use.second; ++i, at += 2)
            EXPECT_TRUE(p.PushRel32Arm(0x10D5, p.FindOrAddRel32Label(use.first), image.data() + at, 2));
    }
    // Indexes follow address order, so 0x100, 0x200 and 0x300 get 0, 1 and 2.
    p.AssignDefaultIndexes();
    return p;
}

} // namespace

TEST(LabelledProgramTest, TrimmingDropsArmLabelsUsedFiveTimesOrLess)
{
    std::mt19937 random(1);
    const Bytes image = RandomBytes(&random, 34);
    LabelledProgram p = ArmProgram(binpatch::EXE_ELF_32_ARM, image);
    AllLevels log;
    // With the threshold of 5, only the 0x200 label, made five times, goes. The image is random so
    // that the copied bytes can be told apart.
    ASSERT_TRUE(p.TrimLabels());
    EXPECT_EQ(log.messages, (std::vector<std::string>{"TrimLabels: threshold 5"}));
    std::unique_ptr<binpatch::EncodedProgram> encoded = p.Encode();
    ASSERT_TRUE(encoded);
    // The trimmed label's index keeps a slot that repeats the slot before it.
    EXPECT_EQ(Table(encoded->rel32_rvas()), (std::vector<std::uint32_t>{0x100, 0x100, 0x300}));
    // The expected ops are the origin (0), the six references to 0x100, one copy (1) that stands
    // in for the five dropped references, and then the six references to 0x300.
    std::vector<std::uint32_t> ops(6, 0x10D5);
    ops.insert(ops.begin(), 0);
    ops.push_back(1);
    ops.insert(ops.end(), 6, 0x10D5);
    EXPECT_EQ(Table(encoded->ops()), ops);
    EXPECT_EQ(Table(encoded->copy_counts()), (std::vector<std::uint32_t>{10}));
    // The dropped references were instructions 6 to 10, at image offsets 12 through 21, so the
    // copy holds those 10 bytes.
    EXPECT_EQ(SourceBytes(encoded->copy_bytes()), Bytes(image.begin() + 12, image.begin() + 22));
    EXPECT_EQ(Table(encoded->rel32_ix()), (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2}));
}

TEST(LabelledProgramTest, TrimmingLeavesOtherTypesAlone)
{
    const Bytes image(34, 0);
    // The same ARM-style references in an x86 program get no trimming and no log, so all 17
    // references and all three labels stay.
    LabelledProgram p = ArmProgram(binpatch::EXE_ELF_32_X86, image);
    AllLevels log;
    ASSERT_TRUE(p.TrimLabels());
    EXPECT_TRUE(log.messages.empty());
    std::unique_ptr<binpatch::EncodedProgram> encoded = p.Encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->rel32_ix().size(), 17u);
    EXPECT_EQ(Table(encoded->rel32_rvas()), (std::vector<std::uint32_t>{0x100, 0x200, 0x300}));
}

TEST(LabelledProgramTest, LabelsCountTheirReferencesAndIndexInAddressOrder)
{
    const Bytes image(16, 0x90);
    LabelledProgram p(binpatch::EXE_ELF_32_X86);
    p.set_image(image.data(), image.size());
    binpatch::Label* a = p.FindOrAddAbs32Label(0x500);
    binpatch::Label* b = p.FindOrAddAbs32Label(0x100);
    // Finding an existing address returns the same label and raises its count, so a counts 2 and b
    // counts 1. No label has an index until AssignDefaultIndexes runs.
    EXPECT_EQ(p.FindOrAddAbs32Label(0x500), a);
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(a->index, -1);
    ASSERT_TRUE(p.PushOrigin(0x1000) && p.PushBytes(image.data(), 4) && p.PushBytes(image.data() + 4, 4)
                && p.PushAbs32(a) && p.PushByte(7) && p.PushBytes(image.data() + 8, 8));
    p.AssignDefaultIndexes();
    EXPECT_EQ(a->index, 1);
    EXPECT_EQ(b->index, 0);
    std::unique_ptr<binpatch::EncodedProgram> encoded = p.Encode();
    ASSERT_TRUE(encoded);
    // Adjacent byte runs merge into one copy. The 4 + 4 bytes give the first count of 8, and the
    // single byte 7 plus the last 8 bytes give 9. The abs32 index is a's, 1, because 0x100 sorts
    // before 0x500.
    EXPECT_EQ(Table(encoded->ops()), (std::vector<std::uint32_t>{0, 1, 4, 1}));
    EXPECT_EQ(Table(encoded->copy_counts()), (std::vector<std::uint32_t>{8, 9}));
    EXPECT_EQ(Table(encoded->abs32_rvas()), (std::vector<std::uint32_t>{0x100, 0x500}));
    EXPECT_EQ(Table(encoded->abs32_ix()), (std::vector<std::uint32_t>{1}));

    LogCapture errors;
    EXPECT_FALSE(p.PushRel32(nullptr));
    // The table gives no label only when it cannot grow.
    EXPECT_TRUE(errors.Logged("out of memory for the label table"));
    // Byte runs must lie inside the image.
    EXPECT_FALSE(p.PushBytes(image.data() + 10, 7));
}

// Encoding while giving the instructions and labels back resolves label indexes into the records
// first; it must make the very program that encoding from the labels makes.
TEST(LabelledProgramTest, EncodingThatReleasesMakesTheSameProgram)
{
    for (const char* name : {"executables/elf32-arm", "executables/elf32-arm-thumb", "executables/elf32-x86",
                             "executables/elf64-x64", "executables/pe32.exe", "executables/pe64.exe",
                             "xmlwf-armhf_2.5.0-1+deb12u2", "xmlwf-i386_2.5.0-1+deb12u2", "xmlwf_2.5.0-1+deb12u2"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFile(std::string(BINPATCH_TEST_DATA) + "/" + name);
        std::unique_ptr<LabelledProgram> kept, released;
        // Each file is parsed twice because EncodeAndRelease empties its program, which leaves
        // nothing to compare against afterwards.
        ASSERT_EQ(binpatch::ParseDetectedExecutable(file.data(), file.size(), &kept), 1);
        ASSERT_EQ(binpatch::ParseDetectedExecutable(file.data(), file.size(), &released), 1);
        ASSERT_TRUE(kept->TrimLabels() && released->TrimLabels());
        const std::unique_ptr<binpatch::EncodedProgram> a = kept->Encode();
        const std::unique_ptr<binpatch::EncodedProgram> b = released->EncodeAndRelease();
        ASSERT_TRUE(a && b);
        binpatch::ByteSink streamsA, streamsB;
        ASSERT_TRUE(binpatch::WriteEncodedProgram(*a, &streamsA) && binpatch::WriteEncodedProgram(*b, &streamsB));
        EXPECT_EQ(SinkBytes(streamsA), SinkBytes(streamsB));
        EXPECT_EQ(released->instruction_count(), 0u);
    }
}
