/*
 * Defines the descriptor of each equaliser parameter in one array ordered by eq_param_id, and
 * derives the map by id from it. The map is filled once, during static initialisation;
 * find_descriptor bypasses it and indexes the array directly. Both hold the same values, so an
 * edit to the array reaches either path.
 */
#include "osr/dsp/eq_params.hpp"

#include "osr/model/arrangement/devices.hpp"

#include <array>

namespace osr::model::device::eq_params {

namespace {

// Fixes the upper end at 21000, so callers choose only the lower end and the default. ls_freq is
// built without it because its range stops at 1000.
parameter_descriptor frequency(double min, double default_value)
{
    return make_logarithmic(min, 21000.0, default_value);
}

// The range is symmetric about the default of 0: gain(20.0) covers -20 to 20.
parameter_descriptor gain(double range)
{
    return make_linear(-range, range, 0.0);
}

// Must stand above by_index, which copies it: objects like these are initialised in order of
// definition within a source file.
const parameter_descriptor q = make_logarithmic(0.1, 10.0, 1.0);

// The position is the id: entry 4, ls_freq, describes the parameter whose eq_param_id is 4.
// Swapping two entries still compiles but gives each id the other's descriptor.
const std::array<parameter_descriptor, eq_param_count> by_index = {
    make_switch(0.0),                       // global_bypass
    make_switch(0.0),                       // hpf_in
    frequency(10.0, 10.0),                  // hpf_freq
    make_switch(0.0),                       // ls_in
    make_logarithmic(20.0, 1000.0, 100.0),  // ls_freq
    gain(20.0),                             // ls_gain_db
    make_switch(0.0),                       // bell_1_in
    frequency(20.0, 1000.0),                // bell_1_freq
    q,                                      // bell_1_q
    gain(20.0),                             // bell_1_gain_db
    make_switch(0.0),                       // bell_2_in
    frequency(20.0, 1000.0),                // bell_2_freq
    q,                                      // bell_2_q
    gain(20.0),                             // bell_2_gain_db
    make_switch(0.0),                       // bell_3_in
    frequency(20.0, 1000.0),                // bell_3_freq
    q,                                      // bell_3_q
    gain(20.0),                             // bell_3_gain_db
    make_switch(0.0),                       // hs_in
    frequency(1000.0, 10000.0),             // hs_freq
    gain(20.0),                             // hs_gain_db
    make_switch(0.0),                       // air_in
    gain(10.0),                             // air_gain_db
    make_switch(0.0),                       // lpf_in
    make_choice(0.0, 4.0, 0.0, 5),          // lpf_order
    frequency(20.0, 21000.0),               // lpf_freq
    make_switch(0.0),                       // analog_lf
    make_switch(0.0),                       // analog_hf
    gain(20.0),                             // out_gain
    make_switch(0.0),                       // oversampling
};

std::unordered_map<eq_param_id, parameter_descriptor> make_parameters()
{
    std::unordered_map<eq_param_id, parameter_descriptor> m;
    for (std::size_t i = 0; i < by_index.size(); ++i)
        m.emplace(static_cast<eq_param_id>(i), by_index[i]);
    return m;
}

} // namespace

// Must stay below by_index, which make_parameters reads while this is initialised.
const std::unordered_map<eq_param_id, parameter_descriptor> parameters = make_parameters();

const parameter_descriptor* find_descriptor(eq_param_id id) noexcept
{
    // A negative id becomes a huge unsigned number, so the one comparison below rejects it too: -1
    // gives nullptr.
    auto n = static_cast<std::size_t>(static_cast<std::int32_t>(id));
    return n < by_index.size() ? &by_index[n] : nullptr;
}

} // namespace osr::model::device::eq_params
