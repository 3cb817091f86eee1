/*
 * Converts ARM and Thumb branch instructions to and from two parts: a 16-bit op that holds the
 * bits that are not the target, and a target relative to the instruction's address. This lets a
 * branch refer to a label while its other bits are kept. For each type, DecompressArmOp undoes
 * CompressArmOp, given the op and the displacement that CompressArmOp produced.
 */
#include "exe/armreference.h"

namespace binpatch {

namespace {

// Treats bit `bit` as the sign and copies it into every higher bit: SignExtend(0x1FC, 8) gives
// 0xFFFFFFFC, which is -4.
std::uint32_t SignExtend(std::uint32_t value, int bit)
{
    const std::uint32_t sign = 1u << bit;
    return (value & sign) ? value | ~(sign | (sign - 1)) : value;
}

std::uint32_t Bit(std::uint32_t value, int bit)
{
    return (value >> bit) & 1u;
}

} // namespace

bool CompressArmOp(int type, std::uint32_t v, std::uint32_t rva, std::uint16_t* op, std::int32_t* relativeTarget)
{
    std::uint32_t target;
    std::uint32_t compressed;
    switch (type) {
    case ArmThumbConditional8:
        // The target is counted from the instruction plus the prefetch, which is 4 for Thumb and 8
        // for ARM. Trace: 0xD0FE gives the offset 0x1FC, which sign-extends to -4; adding 4 gives
        // a relative target of 0, and the op is 0x10D0.
        target = SignExtend((v & 0xFF) << 1, 8) + 4;
        compressed = 0x1000 | (v >> 8);
        break;
    case ArmThumbBranch11:
        target = SignExtend((v & 0x7FF) << 1, 11) + 4;
        compressed = 0x2000 | (v >> 11);
        break;
    case ArmBranch24:
        target = SignExtend((v & 0xFFFFFF) << 2, 25) + 8;
        compressed = 0x3000 | (v >> 24);
        break;
    case ArmThumb2Branch25: {
        const std::uint32_t s = Bit(v, 26), j1 = Bit(v, 13), j2 = Bit(v, 11);
        // Rebuilds the 25-bit offset from S, imm10 and imm11, with I1 and I2 each the inverse of J
        // xor S.
        const std::uint32_t imm = ((v & 0x7FF) << 1) | (((v >> 16) & 0x3FF) << 12) | ((~(j2 ^ s) & 1) << 22)
                                  | ((~(j1 ^ s) & 1) << 23) | (s << 24);
        // BLX from a halfword-aligned Thumb address lands relative to the word-aligned PC.
        const std::uint32_t prefetch = (Bit(v, 14) && !Bit(v, 12) && (rva & 3) != 0) ? 2 : 4;
        target = SignExtend(imm, 24) + prefetch;
        // The op keeps the prefetch in bits 8 to 11 for DecompressArmOp. It also keeps the top
        // five bits of the first halfword and bits 15, 14 and 12 of the second, which hold the
        // branch form.
        compressed = 0x4000 | (prefetch << 8) | ((v >> 24) & 0xF8) | (Bit(v, 15) << 2) | (Bit(v, 14) << 1) | Bit(v, 12);
        break;
    }
    case ArmThumb2Conditional21: {
        const std::uint32_t s = Bit(v, 26), j1 = Bit(v, 13), j2 = Bit(v, 11);
        const std::uint32_t imm = ((v & 0x7FF) << 1) | (((v >> 16) & 0x3F) << 12) | (j2 << 18) | (j1 << 19) | (s << 20);
        target = SignExtend(imm, 20) + 4;
        // Only the four condition bits 22 to 25 are kept; DecompressArmOp supplies the fixed bits
        // 0xF0008000.
        compressed = 0x5000 | ((v >> 22) & 0xF);
        break;
    }
    default:
        return false;
    }
    *op = static_cast<std::uint16_t>(compressed);
    *relativeTarget = static_cast<std::int32_t>(target);
    return true;
}

bool DecompressArmOp(int type, std::uint16_t op16, std::int32_t displacement, std::uint32_t* value)
{
    const std::uint32_t op = op16;
    const std::uint32_t d = static_cast<std::uint32_t>(displacement);
    switch (type) {
    case ArmThumbConditional8:
        *value = ((op & 0xFFF) << 8) | (((d + 0x1FC) >> 1) & 0xFF);
        return true;
    case ArmThumbBranch11:
        *value = ((op & 0xFFF) << 11) | (((d + 0xFFC) >> 1) & 0x7FF);
        return true;
    case ArmBranch24:
        *value = ((op & 0xFF) << 24) | (((d + 0x3FFFFF8) >> 2) & 0xFFFFFF);
        return true;
    case ArmThumb2Branch25: {
        // The prefetch that CompressArmOp stored is taken off first, and J1 and J2 are recomputed
        // from I1, I2 and S.
        const std::uint32_t e = d - ((op >> 8) & 0xF);
        *value = ((op & 0xF8) << 24) | (Bit(op, 2) << 15) | (Bit(op, 1) << 14) | (Bit(op, 0) << 12) | ((e >> 1) & 0x7FF)
                 | ((e << 4) & 0x3FF0000) | ((e << 2) & 0x4000000) | ((~(Bit(e, 22) ^ Bit(e, 24)) & 1) << 11)
                 | ((~(Bit(e, 23) ^ Bit(e, 24)) & 1) << 13);
        return true;
    }
    case ArmThumb2Conditional21: {
        const std::uint32_t e = d + 0x1FFFFC;
        *value = 0xF0008000 | ((op & 0xF) << 22) | ((e << 6) & 0x4000000) | ((e >> 7) & 0x800) | ((e >> 6) & 0x2000)
                 | ((e >> 1) & 0x7FF) | ((e << 4) & 0x3F0000);
        return true;
    }
    default:
        return false;
    }
}

} // namespace binpatch
