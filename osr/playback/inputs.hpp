#pragma once

// Model values the players read that belong to layers not built yet: the
// region edits a recording makes and the recording settings. Kept to what
// playback touches, in this namespace so that the owners' own types can
// replace them without a clash. The decoded audio is model::audio_cache.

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

struct recording_settings
{
    double user_latency_millis = 0.0;
    bool input_monitoring_enabled = true;
    bool operator==(const recording_settings&) const = default;
};

} // namespace osr::playback
