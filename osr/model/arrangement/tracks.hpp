#pragma once

#include "osr/model/arrangement/records.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace osr::model {

struct change_name_action
{
    std::string name;
};

struct change_panning_action
{
    float panning = 0.0f; // -1 .. +1
};

struct change_gain_action
{
    float gain = 1.0f; // linear
};

struct change_gain_slider_action
{
    double position = 0.0; // 0 .. 1
};

// (output or input position, device channel number)
using channel_changes = persist::flex_vector<std::pair<std::size_t, int>>;

struct change_audio_outputs_action
{
    channel_changes changes;
};

struct change_audio_inputs_action
{
    channel_changes changes;
};

using track_action = std::variant<change_name_action, change_panning_action, change_gain_action,
                                  change_gain_slider_action, change_audio_outputs_action,
                                  change_audio_inputs_action>;

track update(track t, const track_action& action);

// Label of a change of one track (named as it was before the change).
std::string describe(const track_action& action, const track& t);
// Label of a change applied to several tracks, `tracks` naming them.
std::string describe(const track_action& action, const std::string& tracks);

// The track gain slider over a fixed table of 101 decibel values; positions
// outside [0, 1] are clamped (NaN counts as 0).
double track_gain_to_slider(double gain);
double track_slider_to_gain(double position);
double track_slider_to_db(double position);

// `channels` with the changes applied; an empty change list resets to {0, 1}.
persist::flex_vector<int> apply_channel_changes(persist::flex_vector<int> channels,
                                                const channel_changes& changes);

// Channel lists grow to the highest position changed: positions and channel
// numbers from this one on are refused, so a change cannot grow a list for
// hours.
inline constexpr int max_channel_number = 1024;
bool is_valid_channel_changes(const channel_changes& changes) noexcept;

} // namespace osr::model
