#pragma once

#include "osr/model/arrangement/records.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace osr::model {

struct change_region_probability_action
{
    float probability = 100.0f; // percent
};

struct change_region_gain_action
{
    float gain = 1.0f; // linear
};

struct change_region_mute_action
{
    bool mute = false;
};

struct change_region_group_action
{
    std::int32_t group = 0;
};

struct change_region_fade_in_action
{
    double duration = 0.0; // seconds
};

struct change_region_fade_out_action
{
    double duration = 0.0; // seconds
};

using region_action = std::variant<change_region_probability_action, change_region_gain_action,
                                   change_region_mute_action, change_region_group_action,
                                   change_region_fade_in_action, change_region_fade_out_action>;

// A group number outside 0..max_region_group becomes 0 (no group). Fades are
// kept within the region's raw length together.
region update(region r, const region_action& action);

std::string describe(const region_action& action, const region& r);

// Region gain slider over the points -30, 0 and +30 dB.
double region_gain_to_slider(double gain);
double region_slider_to_gain(double position);

} // namespace osr::model
