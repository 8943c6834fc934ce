#pragma once

// Model values the players read that belong to layers not built yet: the
// recording settings. Kept to what playback touches, in this namespace so that
// the owners' own types can replace them without a clash. The decoded audio is
// model::audio_cache, the region edits a recording makes model::edit_regions_action.

#include <string>
#include <variant>

#include "osr/model/arrangement/records.hpp"

namespace osr::playback {

struct recording_settings
{
    double user_latency_millis = 0.0;
    bool input_monitoring_enabled = true;
    bool operator==(const recording_settings&) const = default;
};

} // namespace osr::playback
