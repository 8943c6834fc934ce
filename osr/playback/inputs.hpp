#pragma once

// Model values the players read that belong to layers not built yet: the
// region edits a recording makes. Kept to what playback touches, in this
// namespace so that the owners' own types can replace them without a clash.
// The decoded audio is model::audio_cache.

#include <string>
#include <variant>

#include "osr/model/arrangement/records.hpp"

namespace osr::playback {

// A recorded take placed into a track.
struct add_recorded_region_action
{
    util::uuid_for<model::track> track_id;
    util::uuid_for<model::section> section_id;
    model::region region;
};
using edit_regions_action = std::variant<add_recorded_region_action>;

} // namespace osr::playback
