/*
 * Checks that IntervalIndex::Find returns the position of the first listed half-open interval
 * [begin, end) that contains a value, or -1 when none does. Build takes the intervals in their
 * given order and must succeed before Find is used. One test fixes the tricky cases by hand, and
 * the other compares Find with a brute-force scan over random lists.
 */
#include "io/intervalindex.h"

#include <gtest/gtest.h>

#include <random>

using binpatch::IntervalIndex;

TEST(IntervalIndexTest, FindsTheFirstIntervalInGivenOrder)
{
    // Overlapping and empty intervals; the earliest listed one that contains a value wins.
    const std::vector<IntervalIndex::Interval> intervals = {{10, 20}, {5, 15}, {15, 15}, {18, 30}, {0, 3}, {40, 50}};
    IntervalIndex index;
    ASSERT_TRUE(index.Build(intervals));
    // Ends are exclusive, so 3 misses {0, 3}. The value 20 is outside {10, 20} and {5, 15} and
    // lands in {18, 30}, position 3. The value 19 lies in both {10, 20} and {18, 30}, and position
    // 0 wins. The empty {15, 15} never matches.
    const std::pair<std::uint64_t, std::int64_t> cases[] = {{0, 4},   {2, 4},   {3, -1},  {5, 1},   {9, 1},
                                                            {10, 0},  {15, 0},  {19, 0},  {20, 3},  {29, 3},
                                                            {30, -1}, {40, 5},  {49, 5},  {50, -1}, {~0ull, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(index.Find(c.first), c.second) << c.first;
}

TEST(IntervalIndexTest, AgreesWithALinearSearch)
{
    std::mt19937 random(3);
    for (int round = 0; round < 50; ++round) {
        std::vector<IntervalIndex::Interval> intervals;
        for (int i = 0; i < 20; ++i) {
            // Begins fall in 0 to 199 and lengths in 0 to 39, so every end is below 239 and the
            // scan to 259 also covers values past all intervals; a length of 0 gives an empty
            // interval.
            const std::uint64_t begin = random() % 200;
            intervals.push_back({begin, begin + random() % 40});
        }
        IntervalIndex index;
        ASSERT_TRUE(index.Build(intervals));
        for (std::uint64_t v = 0; v < 260; ++v) {
            std::int64_t expected = -1;
            for (std::size_t i = 0; i < intervals.size() && expected < 0; ++i) {
                if (v >= intervals[i].begin && v < intervals[i].end)
                    expected = static_cast<std::int64_t>(i);
            }
            ASSERT_EQ(index.Find(v), expected) << v;
        }
    }
}
