#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/set.hpp"

namespace osr::model {

// One region of a take, as the recorder publishes it while it grows and as
// the finished recording reaches the region edits.
struct recording_region
{
    uuid_for<audio_file_tag> audio_id;    // the recording whose samples it shows
    persist::set<uuid_for<track>> tracks; // the tracks it was recorded on
    double start_time = 0.0;              // seconds on the generated timeline
    double duration = 0.0;                // seconds
    double buffer_start = 0.0;            // seconds into the recording
    bool operator==(const recording_region&) const = default;
};

} // namespace osr::model
