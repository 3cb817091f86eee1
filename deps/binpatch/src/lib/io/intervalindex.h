#ifndef BINPATCH_INTERVALINDEX_H
#define BINPATCH_INTERVALINDEX_H

#include <cstdint>
#include <vector>

namespace binpatch {

// Finds the first interval, in the order they were given, that contains a value, in logarithmic
// time: headers may list tens of thousands of sections and segments, and lookups happen per
// reference found.
class IntervalIndex {
public:
    struct Interval {
        std::uint64_t begin;
        std::uint64_t end; // exclusive; an empty interval contains nothing
    };

    // False only when memory runs out.
    bool Build(const std::vector<Interval>& intervals);
    // The position of the first interval containing the value, or -1.
    std::int64_t Find(std::uint64_t value) const;

private:
    std::vector<std::uint64_t> m_Points;
    // The owner of [m_Points[k], m_Points[k + 1]); -1 for none.
    std::vector<std::int64_t> m_Owners;
};

} // namespace binpatch

#endif
