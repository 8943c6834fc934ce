#pragma once

// First fit as the lane search was before it kept heaps of lanes: every lane
// of the track tried in its order, each by a search of its list in the
// section. The plain transcription the lane search is tested against, and
// the baseline its benchmark runs beside it.

#include "osr/format/v1/load_txt.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace osr::test::first_fit_lanes {

inline void place_on_lane(format::v1::region_lists& lists, std::vector<format::track_id>& lanes,
                          util::random_engine& ids, format::v3::region r)
{
    using format::seconds_t;
    using format::v3::region;
    for (const format::track_id& lane : lanes) {
        const auto found = lists.find(lane);
        if (found == lists.end()) {
            lists[lane].push_back(std::move(r));
            return;
        }
        auto& list = found->second;
        const auto after =
            std::upper_bound(list.begin(), list.end(), r.start_time,
                             [](seconds_t t, const region& x) { return t < x.start_time; });
        if (after == list.begin()) {
            list.insert(list.begin(), std::move(r));
            return;
        }
        const auto& before = *(after - 1);
        if (r.start_time >= before.start_time + before.duration) {
            list.insert(after, std::move(r));
            return;
        }
    }
    const format::track_id lane = util::random_uuid<format::v3::track_tag>(ids);
    lanes.push_back(lane);
    lists[lane].push_back(std::move(r));
}

inline void split_lanes(std::vector<format::v1::region_lists>& section_regions,
                        const std::vector<format::v3::track>& tracks,
                        format::v1::extra_lane_table& extra_lanes, util::random_engine& ids)
{
    for (auto& lists : section_regions) {
        if (lists.empty())
            continue;
        for (const auto& track : tracks) {
            const auto found = lists.find(track.id);
            if (found == lists.end())
                continue;
            std::vector<format::v3::region> list = std::move(found->second);
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.start_time < b.start_time;
            });
            std::vector<format::v3::region> kept;
            format::seconds_t end{0.0};
            for (auto& r : list) {
                if (r.start_time < end) {
                    place_on_lane(lists, extra_lanes[track.id], ids, std::move(r));
                } else {
                    end = r.start_time + r.duration;
                    kept.push_back(std::move(r));
                }
            }
            lists[track.id] = std::move(kept);
        }
    }
}

} // namespace osr::test::first_fit_lanes
