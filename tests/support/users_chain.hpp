#pragma once

// The master chain users run, for the tests and benchmarks that must not
// measure an idle chain: every equaliser band in use (the high-pass's two
// sections, the low shelf, three bells, the high shelf, a second-order
// low-pass and the air shelf: nine sections) and the limiter engaged with
// its ceiling at -1 dB.

#include <utility>

#include "osr/model/arrangement/devices.hpp"

namespace osr::test {

inline constexpr std::pair<model::device::eq_param_id, double> users_eq_settings[] = {
    {model::device::eq_param_id::hpf_in, 1},
    {model::device::eq_param_id::hpf_freq, 40},
    {model::device::eq_param_id::ls_in, 1},
    {model::device::eq_param_id::ls_gain_db, 3},
    {model::device::eq_param_id::bell_1_in, 1},
    {model::device::eq_param_id::bell_1_gain_db, -3},
    {model::device::eq_param_id::bell_2_in, 1},
    {model::device::eq_param_id::bell_2_freq, 2500},
    {model::device::eq_param_id::bell_2_gain_db, 2},
    {model::device::eq_param_id::bell_3_in, 1},
    {model::device::eq_param_id::bell_3_freq, 6000},
    {model::device::eq_param_id::bell_3_gain_db, -2},
    {model::device::eq_param_id::hs_in, 1},
    {model::device::eq_param_id::hs_gain_db, 2},
    {model::device::eq_param_id::lpf_in, 1},
    {model::device::eq_param_id::lpf_order, 2},
    {model::device::eq_param_id::lpf_freq, 18000},
    {model::device::eq_param_id::air_in, 1},
    {model::device::eq_param_id::air_gain_db, 1},
};

inline model::device::chain users_chain()
{
    model::device::chain c;
    for (auto [id, v] : users_eq_settings)
        c.equaliser.values = c.equaliser.values.set(id, v);
    c.limiter.values = c.limiter.values.set(model::device::limiter_param_id::out_ceiling_db, -1.0);
    return c;
}

} // namespace osr::test
