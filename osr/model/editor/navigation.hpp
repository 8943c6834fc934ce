#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <cstddef>

namespace osr::model {

// One track up or down; with `extend` the track range grows or shrinks from
// its anchor. An arrangement without tracks leaves the selection as it is.
selection move_to_previous_track(const arrangement& a, const timeline_state& state, selection sel,
                                 bool extend);
selection move_to_next_track(const arrangement& a, const timeline_state& state, selection sel,
                             bool extend);

// Back or forward to the previous or next stop: a region edge on the
// selected tracks, or an item boundary without tracks. With `extend` the
// time range grows or shrinks from its anchor; shrunk onto it, it becomes a
// cursor.
selection move_to_previous_position(const arrangement& a, const timeline_state& state,
                                    selection sel, bool extend);
selection move_to_next_position(const arrangement& a, const timeline_state& state, selection sel,
                                bool extend);

// The stop search of the position steps, from `r` in item `i`.
time_pos next_stop(const arrangement& a, const timeline_state& state, const track_id_set& tracks,
                   const time_pos& r, std::size_t i);
time_pos previous_stop(const arrangement& a, const timeline_state& state,
                       const track_id_set& tracks, const time_pos& r, std::size_t i);

} // namespace osr::model
