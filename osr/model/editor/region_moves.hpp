#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_copy.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace osr::model {

// The picked regions moved (or, with `copy`, copies of them) by the drag from
// `from_time` to `to_time` and from track `from_track` to `to_track`; the time
// offset snaps unless `no_snap`. The placed regions become the selection and
// the view keeps the snap.
std::pair<arrangement, editor> move_regions(arrangement a, editor e, region_selection sel,
                                            seconds from_time, seconds to_time,
                                            std::int64_t from_track, std::int64_t to_track,
                                            bool no_snap, bool copy);

// Copies under new ids from the arrangement's generator, returned advanced.
std::pair<regions_copy, arrangement> copy_regions(arrangement a, const region_selection& sel);

// The picked regions taken out of their lanes. A region picked in several
// items (its section repeats) is removed once. The selection left is a cursor
// at the earliest start removed, on the tracks touched. Throws
// std::runtime_error "bad region pick!!!" for a pick whose lane holds no
// region with its id.
selection_cut cut_regions(arrangement a, region_selection sel, const timeline_state& state);

namespace detail {
// cut_regions with the cut's table left empty and the removed regions given
// apart, in the order they left their lanes (no two with one id).
std::pair<selection_cut, std::vector<region>>
cut_regions_apart(arrangement a, const region_selection& sel, const timeline_state& state);
} // namespace detail

// What the selection holds, cut out: nothing for a cursor, the time range on
// its tracks for a time selection, the picked regions for a region selection.
selection_cut cut_selection(arrangement a, const timeline_state& state, const selection& sel);
selection_cut cut_selection(arrangement a, const timeline_state& state, const cursor& sel);
selection_cut cut_selection(arrangement a, const timeline_state& state, const time_selection& sel);
selection_cut cut_selection(arrangement a, const timeline_state& state,
                            const region_selection& sel);

} // namespace osr::model
