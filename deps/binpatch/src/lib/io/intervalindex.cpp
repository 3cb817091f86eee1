/*
 * Turns a list of half-open intervals into sorted boundary points, each paired with the
 * lowest-indexed interval covering the span up to the next point. Find then finds the span holding
 * a value by binary search.
 */
#include "io/intervalindex.h"

#include <algorithm>
#include <new>
#include <set>

namespace binpatch {

bool IntervalIndex::Build(const std::vector<Interval>& intervals)
{
    try {
        m_Points.clear();
        m_Owners.clear();
        struct Event {
            std::uint64_t point;
            bool opens;
            std::int64_t index;
        };
        std::vector<Event> events;
        for (std::size_t i = 0; i < intervals.size(); ++i) {
            if (intervals[i].begin >= intervals[i].end)
                continue;
            events.push_back({intervals[i].begin, true, static_cast<std::int64_t>(i)});
            events.push_back({intervals[i].end, false, static_cast<std::int64_t>(i)});
        }
        // An unstable sort is enough here: every event at one point is applied before that point's
        // owner is recorded, and no interval opens and closes at the same point.
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.point < b.point; });
        std::set<std::int64_t> active;
        for (std::size_t e = 0; e < events.size();) {
            const std::uint64_t point = events[e].point;
            for (; e < events.size() && events[e].point == point; ++e) {
                if (events[e].opens)
                    active.insert(events[e].index);
                else
                    active.erase(events[e].index);
            }
            m_Points.push_back(point);
            // The smallest active index is the interval given first.
            m_Owners.push_back(active.empty() ? -1 : *active.begin());
        }
    } catch (const std::bad_alloc&) {
        m_Points.clear();
        m_Owners.clear();
        return false;
    }
    return true;
}

std::int64_t IntervalIndex::Find(std::uint64_t value) const
{
    // For [10,20) and [15,30), the points are 10, 15, 20 and 30, with owners 0, 0, 1 and -1; 17
    // finds 0, 25 finds 1, and 5 or 30 give -1.
    const auto it = std::upper_bound(m_Points.begin(), m_Points.end(), value);
    if (it == m_Points.begin())
        return -1;
    return m_Owners[static_cast<std::size_t>(it - m_Points.begin()) - 1];
}

} // namespace binpatch
