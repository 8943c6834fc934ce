/*
 * Keeps one table of parameter descriptors, indexed by id, and serves it in two forms. The map is
 * a copy built from the table during static initialisation, while find_descriptor reads the table
 * directly, without hashing; set_parameter clamps through it. The presets are plain id-to-value
 * maps.
 */
#include "osr/dsp/limiter_params.hpp"

#include "osr/model/arrangement/devices.hpp"

#include <array>

namespace osr::model::device::limiter_params {

namespace {

using id = limiter_param_id;

// An entry's position is its id's numeric value, since both readers cast between the two:
// reordering entries would give parameters each other's ranges.
const std::array<parameter_descriptor, limiter_param_count> by_index = {
    make_switch(0.0),                      // global_bypass
    make_linear(0.0, 40.0, 0.0),           // input_gain_db
    make_linear(-40.0, 0.0, 0.0),          // out_ceiling_db
    make_logarithmic(0.1, 5.0, 1.0),       // lookahead
    make_logarithmic(1.0, 500.0, 30.0),    // peak_release
    make_logarithmic(10.0, 1000.0, 200.0), // attack
    make_logarithmic(10.0, 10000.0, 400.0), // release
    make_logarithmic(1.0, 1000.0, 125.0),  // crest_rms_time
    make_linear(0.0, 1.0, 1.0),            // slow_env_amount
    make_switch(0.0),                      // punchy
    make_switch(1.0),                      // auto_release_peak
    make_switch(1.0),                      // auto_release_slow
    make_linear(0.0, 1.0, 1.0),            // stereo_link
};

std::unordered_map<id, parameter_descriptor> make_parameters()
{
    std::unordered_map<id, parameter_descriptor> m;
    for (std::size_t i = 0; i < by_index.size(); ++i)
        m.emplace(static_cast<id>(i), by_index[i]);
    return m;
}

} // namespace

// Must stay below by_index, which its initialiser reads.
const std::unordered_map<limiter_param_id, parameter_descriptor> parameters = make_parameters();

// With the automatic slow release off, limit() uses a fixed 0.9 of the release: 400 ms gives 360
// ms.
const std::unordered_map<limiter_param_id, double> transient_preset = {
    {id::out_ceiling_db, -1.0}, {id::lookahead, 1.2},      {id::peak_release, 30.0},
    {id::attack, 275.0},        {id::release, 400.0},      {id::crest_rms_time, 125.0},
    {id::slow_env_amount, 1.0}, {id::punchy, 1.0},         {id::auto_release_peak, 1.0},
    {id::auto_release_slow, 0.0},
};

// Here the slow release follows the crest factor, 400 * 0.3 / sqrt(crest2) ms: 60 ms at a crest2
// of 4.
const std::unordered_map<limiter_param_id, double> smooth_preset = {
    {id::out_ceiling_db, -1.0}, {id::lookahead, 0.9},      {id::peak_release, 10.0},
    {id::attack, 275.0},        {id::release, 400.0},      {id::crest_rms_time, 125.0},
    {id::slow_env_amount, 0.9}, {id::punchy, 0.0},         {id::auto_release_peak, 1.0},
    {id::auto_release_slow, 1.0},
};

const parameter_descriptor* find_descriptor(limiter_param_id i) noexcept
{
    // A negative id wraps to a huge index, so the single comparison below rejects it too.
    auto n = static_cast<std::size_t>(static_cast<std::int32_t>(i));
    return n < by_index.size() ? &by_index[n] : nullptr;
}

} // namespace osr::model::device::limiter_params
