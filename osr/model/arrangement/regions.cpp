/*
 * Applies single edits to a region, words them for display, and converts the region gain to and
 * from a slider position. update() works on its own copy and keeps both fades together within the
 * raw length. The two slider functions read the same table of decibel points, so a change there
 * moves both directions alike.
 */
#include "osr/model/arrangement/regions.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace osr::model {

namespace {

// Decibels at slider positions 0, 0.5 and 1. The tests for i > 1 below assume exactly three
// points.
constexpr std::array<double, 3> region_gain_table = {-30.0, 0.0, 30.0};

// Clamp to [0, hi]; NaN gives 0.
double clamp_fade(double v, double hi)
{
    // The argument order matters: with NaN as v, std::min returns its first argument and std::max
    // then returns 0.0.
    return std::max(0.0, std::min(v, hi));
}

} // namespace

region update(region r, const region_action& action)
{
    if (action.valueless_by_exception()) {
        return r;
    }
    std::visit(
        detail::overloaded{
            [&](const change_region_probability_action& a) { r.probability = a.probability; },
            [&](const change_region_gain_action& a) {
                // A gain that is not finite is ignored and the old one stays.
                if (std::isfinite(a.gain)) {
                    r.gain = a.gain;
                }
            },
            [&](const change_region_mute_action& a) { r.mute = a.mute; },
            [&](const change_region_group_action& a) {
                r.group.value = sanitize_region_group(a.group);
                // Setting a group always ends the older semantics for this region, even if the
                // number stays the same.
                r.group.use_pre_v7_semantics = false;
            },
            [&](const change_region_fade_in_action& a) {
                r.fade_in_duration = clamp_fade(a.duration, r.duration_raw);
                // The fade being edited wins and the other one gives way. With 4 seconds of audio
                // and a fade out of 2, a fade in of 3 cuts the fade out to 1.
                r.fade_out_duration =
                    std::min(r.fade_out_duration, r.duration_raw - r.fade_in_duration);
            },
            [&](const change_region_fade_out_action& a) {
                r.fade_out_duration = clamp_fade(a.duration, r.duration_raw);
                r.fade_in_duration =
                    std::min(r.fade_in_duration, r.duration_raw - r.fade_out_duration);
            },
        },
        action);
    return r;
}

std::string describe(const region_action& action, const region&)
{
    return detail::visit_or(
        action, std::string{detail::neutral_label},
        detail::overloaded{
            [](const change_region_probability_action& a) {
                return fmt::format("Change region probability to: {:.0f}", a.probability);
            },
            [](const change_region_gain_action& a) {
                // The stored gain is linear, so 0.5 reads as -6.02 dB.
                return fmt::format("Change region gain to: {:.2f} dB",
                                   20.0 * std::log10(static_cast<double>(a.gain)));
            },
            [](const change_region_mute_action& a) {
                return std::string{a.mute ? "Mute region" : "Unmute region"};
            },
            [](const change_region_group_action& a) {
                return fmt::format("Change region group to: {}", a.group);
            },
            [](const change_region_fade_in_action& a) {
                return fmt::format("Change region fade in to: {:.2f} beats", a.duration);
            },
            [](const change_region_fade_out_action& a) {
                return fmt::format("Change region fade out to: {:.2f} beats", a.duration);
            },
        });
}

double region_gain_to_slider(double gain)
{
    const auto& t = region_gain_table;
    const double d = 20.0 * std::log10(gain);
    // Finds the segment that holds the level. A gain of 10 is 20 dB, which lies between points 1
    // and 2, so i is 1 and the result is (1 + 20/30) * 0.5, about 0.83.
    const auto it = std::lower_bound(t.begin(), t.end(), d);
    const std::size_t i = it == t.begin() ? 0 : static_cast<std::size_t>(it - t.begin()) - 1;
    // Above 30 dB the search runs off the table; returning here keeps t[i + 1] in range.
    if (i > 1) {
        return 1.0;
    }
    return (static_cast<double>(i) + (d - t[i]) / (t[i + 1] - t[i])) * 0.5;
}

double region_slider_to_gain(double position)
{
    const auto& t = region_gain_table;
    const double s = position >= 0.0 ? std::min(position, 1.0) : 0.0; // NaN counts as 0
    const auto i = static_cast<std::size_t>(std::floor(2.0 * s));
    // Only position 1.0 gets here, where t[i + 1] would lie past the last point.
    if (i > 1) {
        return std::pow(10.0, t[2] / 20.0);
    }
    // Interpolates in decibels, not in linear gain. Position 0.75 gives i = 1 and f = 0.5, so 15
    // dB or a gain of about 5.62.
    const double f = 2.0 * s - static_cast<double>(i);
    return std::pow(10.0, ((1.0 - f) * t[i] + f * t[i + 1]) / 20.0);
}

} // namespace osr::model
