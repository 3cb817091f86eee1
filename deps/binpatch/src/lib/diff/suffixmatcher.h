#ifndef BINPATCH_SUFFIXMATCHER_H
#define BINPATCH_SUFFIXMATCHER_H

#include <cstdint>
#include <vector>

namespace binpatch {

// The number of leading bytes the two ranges share.
std::int64_t MatchLength(const std::uint8_t* a, std::int64_t aLength, const std::uint8_t* b, std::int64_t bLength);

// Finds the suffix of the old data that shares the longest prefix with a target, by binary search
// over the old data's sorted suffixes (as divsufsort orders them). A table of where the suffixes of
// each first two bytes begin narrows the search before it starts: most of a search's steps, each a
// miss in the cache, are spent on those two bytes.
class SuffixMatcher {
public:
    SuffixMatcher(const std::uint8_t* old, std::int64_t oldLength, const std::int32_t* suffixes);

    // The length of the longest match, and where it starts in the old data.
    std::int64_t Longest(const std::uint8_t* target, std::int64_t targetLength, std::int64_t* position) const;

    // Bytes compared by all searches so far: the work the searches took.
    std::uint64_t Compared() const { return m_Compared; }

private:
    std::int64_t Match(std::int64_t at, std::int64_t known, const std::uint8_t* target,
                       std::int64_t targetLength) const;

    const std::uint8_t* m_Old;
    std::int64_t m_OldLength;
    const std::int32_t* m_Suffixes;
    // m_Starts[p]: the index of the first sorted suffix whose first two bytes are p or above.
    std::vector<std::uint32_t> m_Starts;
    mutable std::uint64_t m_Compared = 0;
};

} // namespace binpatch

#endif
