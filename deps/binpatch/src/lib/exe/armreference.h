#ifndef BINPATCH_ARMREFERENCE_H
#define BINPATCH_ARMREFERENCE_H

#include <cstdint>

namespace binpatch {

// The ARM branch forms whose targets are turned into labels. A compressed op keeps the bits of
// the instruction that are not part of the target, with type + 1 in its top four bits.
enum ArmReferenceType {
    ArmThumbConditional8 = 0, // 16-bit, D000 under mask F000
    ArmThumbBranch11 = 1,     // 16-bit, E000 under mask F800
    ArmBranch24 = 2,          // 32-bit ARM B / BL
    ArmThumb2Branch25 = 3,    // Thumb-2 B.W / BL / BLX; halfwords in instruction order
    ArmThumb2Conditional21 = 4,
};

constexpr int kArmReferenceTypes = 5;

// Bytes the instruction of a type occupies; 0 for an unknown type.
inline int ArmOpSize(int type)
{
    return type == ArmThumbConditional8 || type == ArmThumbBranch11 ? 2 : (type >= 0 && type < kArmReferenceTypes ? 4 : 0);
}

// `value` is the instruction; for the Thumb-2 types the first halfword is its high half. The
// relative target is the branch target minus `rva`, the instruction's address.
bool CompressArmOp(int type, std::uint32_t value, std::uint32_t rva, std::uint16_t* op, std::int32_t* relativeTarget);

// Rebuilds the instruction from its compressed op and displacement (target minus rva).
bool DecompressArmOp(int type, std::uint16_t op, std::int32_t displacement, std::uint32_t* value);

} // namespace binpatch

#endif
