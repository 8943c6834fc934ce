#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/table.hpp"
#include "osr/util/function_ref.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace osr::model {

// Writes `regions` where their picks lay on `source`, shifted by `offset` in
// time and `track_offset` places in the track order, into the sections the
// editor's timeline shows there; each lane is cleared under the region first.
// Missing target tracks are appended. Returns the arrangement and the picks of
// the placed regions as they now lie; picks that cannot be placed (a negative
// target track, ending before 0 s, starting past the timeline) are dropped.
std::pair<arrangement, std::vector<timeline_pick>>
place_regions(arrangement a, const editor& e, persist::table<region> regions,
              std::vector<timeline_pick> picks, const timeline_state& source, seconds offset,
              std::int64_t track_offset);

// The records by id; null for one that is missing (its pick is dropped).
using region_lookup = util::function_ref<const region*(const uuid_for<region>&)>;

// The same with the records looked up through `records`.
std::pair<arrangement, std::vector<timeline_pick>>
place_regions(arrangement a, const editor& e, region_lookup records,
              std::vector<timeline_pick> picks, const timeline_state& source, seconds offset,
              std::int64_t track_offset);

// By track id, then by start seconds on `items`.
std::vector<timeline_pick> sort_picks_to_insert(const timeline_items& items,
                                                std::vector<timeline_pick> picks);

} // namespace osr::model
