/*
 * Keeps the tails that sound on past their section in a list sorted by end time, so one binary
 * search finds those that have stopped and another the place for a new one. Trimming comes first,
 * then the insertion.
 */
#include "osr/model/timeline/overhangs.hpp"

#include "osr/model/arrangement/lanes.hpp"

#include <algorithm>
#include <iterator>

namespace osr::model {

overhang_list overhangs_at(overhang_list previous, seconds start)
{
    const auto first_sounding = std::partition_point(
        previous.begin(), previous.end(), [start](const overhang& o) { return o.end <= start; });
    const auto stopped = static_cast<std::size_t>(std::distance(previous.begin(), first_sounding));
    return stopped == 0 ? previous : previous.drop(stopped);
}

overhang_list update_overhangs(overhang_list previous, const section& s, std::size_t index,
                               double bpm, seconds start)
{
    auto list = overhangs_at(std::move(previous), start);
    auto [length, tails] = duration_with_overhang(s, bpm);
    if (!(length > s.duration)) {
        return list;
    }
    const seconds end{length / bpm * 60.0 + start.count()};
    // Searching past equal ends keeps their order of creation: among ends 8, 9, 9 and 12, a new 9
    // goes in at index 3.
    const auto after = std::partition_point(list.begin(), list.end(),
                                            [end](const overhang& o) { return o.end <= end; });
    const auto at = static_cast<std::size_t>(std::distance(list.begin(), after));
    return list.insert(at, overhang{start, end, index, std::move(tails)});
}

} // namespace osr::model
