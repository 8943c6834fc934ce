#pragma once

#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/clipboard.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_edit_actions.hpp"

#include <cstddef>
#include <functional>
#include <utility>

namespace osr::model {

// A lane with the region at `index` trimmed at `position` (beats from the
// section start) at `bpm`.
using lane_trim = std::function<lane(lane, std::size_t index, audio::beats_t position, double bpm)>;

// The region loses what lies before (after) `position`; removed when less
// than 0.01 beats would remain.
lane trim_lane_region_start(lane regions, std::size_t index, audio::beats_t position, double bpm);
lane trim_lane_region_end(lane regions, std::size_t index, audio::beats_t position, double bpm);

// `trim` applied to every region at the cursor's time on its tracks. Each
// lane is trimmed from its highest position down, each region found by id,
// so that a removal does not shift the regions still to come.
arrangement trim_regions_at(arrangement a, const editor& e, const cursor& at,
                            const lane_trim& trim);

// The start or end edge of the regions of the action's selection moved by the
// drag, snapped unless `no_snap`; the moved regions become the selection.
std::pair<arrangement, editor> drag_region_start(arrangement a, editor e,
                                                 const drag_region_start_action& act);
// The end stays within the decoded audio; regions whose audio is not decoded
// keep their length.
std::pair<arrangement, editor> drag_region_end(arrangement a, editor e,
                                               const drag_region_end_action& act,
                                               const audio_cache& cache);

// Trims at a cursor, or at a time selection's start (end); a region selection
// changes nothing. The editor is not changed.
std::pair<arrangement, editor> trim_region_start(arrangement a, editor e);
std::pair<arrangement, editor> trim_region_end(arrangement a, editor e);
// Both trims at the edges of a time selection.
std::pair<arrangement, editor> trim_region(arrangement a, editor e, const audio_cache& cache,
                                           clipboard_time now);

} // namespace osr::model
