#include "diff/suffixmatcher.h"

#include <algorithm>
#include <cstring>

namespace binpatch {

std::int64_t MatchLength(const std::uint8_t* a, std::int64_t aLength, const std::uint8_t* b, std::int64_t bLength)
{
    const std::int64_t n = std::min(aLength, bLength);
    std::int64_t i = 0;
    // Eight bytes at a time while they agree; matches in executables run long.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

SuffixMatcher::SuffixMatcher(const std::uint8_t* old, std::int64_t oldLength, const std::int32_t* suffixes)
    : m_Old(old), m_OldLength(oldLength), m_Suffixes(suffixes)
{
    if (oldLength < 2)
        return;
    m_Starts.assign(0x10001, 0);
    for (std::int64_t i = 0; i + 1 < oldLength; ++i)
        ++m_Starts[(std::uint32_t(old[i]) << 8 | old[i + 1]) + 1];
    // The one-byte suffix sorts before every suffix that begins with its byte.
    ++m_Starts[std::uint32_t(old[oldLength - 1]) << 8];
    for (std::size_t p = 1; p < m_Starts.size(); ++p)
        m_Starts[p] += m_Starts[p - 1];
}

// The search keeps suffix[lo] < target <= suffix[hi] in the suffixes' own order, in which a
// suffix that is a proper prefix of the target sorts before it. Every suffix between two sorted
// suffixes shares the prefix they both share with the target, so each comparison starts behind
// it. The longest match is then at one of the two ends.
std::int64_t SuffixMatcher::Longest(const std::uint8_t* target, std::int64_t targetLength, std::int64_t* position) const
{
    std::int64_t lo = 0;
    std::int64_t hi = m_OldLength - 1;
    // Every suffix before the target's first two bytes sorts below it and every one after above,
    // so the search ends where it would have ended over all suffixes.
    if (targetLength >= 2 && !m_Starts.empty()) {
        const std::uint32_t prefix = std::uint32_t(target[0]) << 8 | target[1];
        const std::int64_t begin = m_Starts[prefix], end = m_Starts[prefix + 1];
        lo = std::max<std::int64_t>(begin - 1, 0);
        hi = std::min(end, m_OldLength - 1);
        if (hi - lo < 1) {
            if (lo == 0)
                hi = 1;
            else
                lo = hi - 1;
        }
    }
    std::int64_t lowLength = Match(m_Suffixes[lo], 0, target, targetLength);
    std::int64_t highLength = Match(m_Suffixes[hi], 0, target, targetLength);
    while (hi - lo >= 2) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const std::int64_t at = m_Suffixes[mid];
        const std::int64_t length = Match(at, std::min(lowLength, highLength), target, targetLength);
        const bool targetEnds = length == targetLength;
        const bool suffixEnds = length == m_OldLength - at;
        const bool less = !targetEnds && (suffixEnds || m_Old[at + length] < target[length]);
        if (less) {
            lo = mid;
            lowLength = length;
        } else {
            hi = mid;
            highLength = length;
        }
    }
    if (lowLength >= highLength) {
        *position = m_Suffixes[lo];
        return lowLength;
    }
    *position = m_Suffixes[hi];
    return highLength;
}

std::int64_t SuffixMatcher::Match(std::int64_t at, std::int64_t known, const std::uint8_t* target,
                                  std::int64_t targetLength) const
{
    const std::int64_t length
        = MatchLength(m_Old + at + known, m_OldLength - at - known, target + known, targetLength - known);
    m_Compared += static_cast<std::uint64_t>(length) + 1;
    return known + length;
}

} // namespace binpatch
