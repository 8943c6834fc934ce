#pragma once

namespace osr::model {

// What the user sets for recording; read by the arrangement player and the
// recording processor.
struct recording_settings
{
    double user_latency_millis = 0.0;
    bool input_monitoring_enabled = true; // armed tracks' inputs are heard

    friend bool operator==(const recording_settings&, const recording_settings&) = default;
};

} // namespace osr::model
