#pragma once

#include "osr/model/arrangement/tracks.hpp"
#include "osr/persist/set.hpp"

#include <optional>

namespace osr::model {

// Applies one track change to the selected tracks (with `selection`) or to all
// tracks (without). Panning and the gain slider move every other target by
// the reference track's change; other properties are set on every target.
persist::table<track> update_tracks(persist::table<track> tracks, const uuid_for<track>& reference,
                                    std::optional<persist::set<uuid_for<track>>> selection,
                                    const track_action& action);

} // namespace osr::model
