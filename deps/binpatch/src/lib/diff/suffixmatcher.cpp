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

// The search keeps suffix[lo] < target <= suffix[hi] in the suffixes' own order, in which a
// suffix that is a proper prefix of the target sorts before it. Every suffix between two sorted
// suffixes shares the prefix they both share with the target, so each comparison starts behind
// it. The longest match is then at one of the two ends.
std::int64_t SuffixMatcher::Longest(const std::uint8_t* target, std::int64_t targetLength, std::int64_t* position) const
{
    std::int64_t lo = 0;
    std::int64_t hi = m_OldLength - 1;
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
