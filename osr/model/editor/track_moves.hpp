#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"

#include <cstdint>
#include <utility>

namespace osr::model {

// The tracks `offset` places further along the track order than `tracks`
// (negative: towards the first track). Tracks the order lacks and those
// carried past either end contribute nothing.
track_id_set move_track_selection(const arrangement& a, const track_id_set& tracks,
                                  std::int64_t offset);

// The tracks of the editor's selection moved as one block, in their order, in
// front of the first other track whose position is at least `position` (after
// all of them when none is). Only the track order changes.
std::pair<arrangement, editor> move_track_selection(arrangement a, editor e,
                                                    std::uint64_t position);

} // namespace osr::model
