#ifndef BINPATCH_X86REL32_H
#define BINPATCH_X86REL32_H

#include <cstddef>
#include <cstdint>

namespace binpatch {

// Whether a field can start at a byte with this value: scans pass every other byte with one
// table lookup.
inline bool X86Rel32MayStart(std::uint8_t b, bool x64)
{
    struct Table {
        bool start[2][256];
    };
    static constexpr Table kTable = [] {
        Table t{};
        for (int mode = 0; mode < 2; ++mode) {
            t.start[mode][0xE8] = t.start[mode][0xE9] = t.start[mode][0x0F] = true;
            if (mode == 1)
                t.start[mode][0xFF] = t.start[mode][0x48] = t.start[mode][0x49] = true;
        }
        return t;
    }();
    return kTable.start[x64 ? 1 : 0][b];
}

// The instruction forms whose 4-byte displacement may be a relative reference: CALL/JMP rel32,
// Jcc rel32 (without JP/JNP), and in 64-bit code CALL/JMP [RIP+disp32] and MOV/LEA reg,
// [RIP+disp32] with a REX.W prefix. Returns the displacement's offset from p (0 for none) and
// whether it is RIP-relative data rather than a branch.
inline std::size_t X86Rel32Field(const std::uint8_t* p, std::size_t remaining, bool x64, bool* ripRelative)
{
    *ripRelative = false;
    const std::uint8_t b = p[0];
    if (!X86Rel32MayStart(b, x64))
        return 0;
    if (b == 0xE8 || b == 0xE9)
        return remaining >= 5 ? 1 : 0;
    if (b == 0x0F) {
        return remaining >= 6 && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B ? 2 : 0;
    }
    if (!x64)
        return 0;
    if (b == 0xFF) {
        *ripRelative = true;
        return remaining >= 6 && (p[1] == 0x15 || p[1] == 0x25) ? 2 : 0;
    }
    if (b == 0x48 || b == 0x49) {
        *ripRelative = true;
        return remaining >= 7 && (p[1] == 0x8B || p[1] == 0x8D) && (p[2] & 0xC7) == 0x05 ? 3 : 0;
    }
    return 0;
}

inline std::int32_t ReadInt32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
                                     | (std::uint32_t(p[3]) << 24));
}

} // namespace binpatch

#endif
