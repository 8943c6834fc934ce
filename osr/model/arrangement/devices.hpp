/*
 * Defines the settings of the equaliser and limiter, the actions that edit them, and the text
 * names of their parameters. Settings are sparse maps from parameter to number, and a chain joins
 * one of each device. An edit is a variant per device, wrapped again in chain_action to say which
 * device it is for. The enum_meta tables at the end supply the names that the labels print, so
 * enumerations, counts and tables have to change together.
 */
#pragma once

#include "osr/persist/map.hpp"
#include "osr/util/enum_meta.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace osr::model::device {

// Values run from 0 in the order written, so inserting an entry in the middle renumbers those
// after it. A new entry also needs a row in the enum_meta table below and a higher count.
enum class limiter_param_id : std::int32_t {
    global_bypass,
    input_gain_db,
    out_ceiling_db,
    lookahead,
    peak_release,
    attack,
    release,
    crest_rms_time,
    slow_env_amount,
    punchy,
    auto_release_peak,
    auto_release_slow,
    stereo_link,
};

// The same rules hold as for limiter_param_id. Both enumerations start with global_bypass, but
// being scoped they do not convert into each other, so a limiter identifier cannot index the
// equaliser's map.
enum class eq_param_id : std::int32_t {
    global_bypass,
    hpf_in,
    hpf_freq,
    ls_in,
    ls_freq,
    ls_gain_db,
    bell_1_in,
    bell_1_freq,
    bell_1_q,
    bell_1_gain_db,
    bell_2_in,
    bell_2_freq,
    bell_2_q,
    bell_2_gain_db,
    bell_3_in,
    bell_3_freq,
    bell_3_q,
    bell_3_gain_db,
    hs_in,
    hs_freq,
    hs_gain_db,
    air_in,
    air_gain_db,
    lpf_in,
    lpf_order,
    lpf_freq,
    analog_lf,
    analog_hf,
    out_gain,
    oversampling,
};

// Kept by hand: stereo_link, the last entry, has the value 12, which makes 13. The name table
// repeats the number as a literal, so changing this constant does not resize it.
inline constexpr std::size_t limiter_param_count = 13;
// Follows from oversampling being 29, the last value when counting from 0.
inline constexpr std::size_t eq_param_count = 30;

// Only parameters that were set have an entry; the processors use their own
// defaults for the others.
struct equaliser
{
    // One map type serves all parameters, so switches and amounts alike are held as double.
    persist::map<eq_param_id, double> values;
    // Compares the entries, not the sound: a parameter explicitly set to the processor's default
    // still differs from one that was never set.
    bool operator==(const equaliser&) const = default;
};

struct limiter
{
    persist::map<limiter_param_id, double> values;
    bool operator==(const limiter&) const = default;
};

struct chain
{
    // Qualified because the member shares the name of its type; the bare name may not change
    // meaning inside the class.
    device::equaliser equaliser;
    device::limiter limiter;
    bool operator==(const chain&) const = default;
};

struct set_equaliser_param_action
{
    // The default is the enumerator with value 0, so an action left unfilled addresses
    // global_bypass with 0.0 and is still a valid edit.
    eq_param_id id = eq_param_id::global_bypass;
    double value = 0.0;
};
// Carries no data; its type alone tells the variant that the request is a reset.
struct reset_equaliser_params_action
{
};
using equaliser_action = std::variant<set_equaliser_param_action, reset_equaliser_params_action>;

struct set_limiter_param_action
{
    limiter_param_id id = limiter_param_id::global_bypass;
    double value = 0.0;
};
struct reset_limiter_params_action
{
};
using limiter_action = std::variant<set_limiter_param_action, reset_limiter_params_action>;

using chain_action = std::variant<equaliser_action, limiter_action>;

// Pure functions: settings go in by value and the new settings come back, so discarding the result
// discards the edit.
equaliser update(equaliser eq, const equaliser_action& action);
limiter update(limiter lim, const limiter_action& action);
chain update(chain c, const chain_action& action);

// Undo labels. A parameter identifier outside its enumeration throws
// std::runtime_error "unknown enum value".
std::string describe(const equaliser_action& action, const equaliser& eq);
std::string describe(const limiter_action& action, const limiter& lim);
std::string describe(const chain_action& action, const chain& c);

} // namespace osr::model::device

// This specialisation has to be visible before anything uses enum_meta for the enumeration,
// because the language forbids specialising a template after it was implicitly instantiated.
// Keeping it beside the enumeration ensures that for code including this header.
template <> struct osr::util::enum_meta<osr::model::device::limiter_param_id>
{
    using E = osr::model::device::limiter_param_id;
    // The size is checked one way only. A row too many fails to compile, but a row too few leaves
    // a last element with a null name and the value 0, which is global_bypass.
    static constexpr std::array<std::pair<const char*, E>, 13> items = {{
        {"global_bypass", E::global_bypass},
        {"input_gain_db", E::input_gain_db},
        {"out_ceiling_db", E::out_ceiling_db},
        {"lookahead", E::lookahead},
        {"peak_release", E::peak_release},
        {"attack", E::attack},
        {"release", E::release},
        {"crest_rms_time", E::crest_rms_time},
        {"slow_env_amount", E::slow_env_amount},
        {"punchy", E::punchy},
        {"auto_release_peak", E::auto_release_peak},
        {"auto_release_slow", E::auto_release_slow},
        {"stereo_link", E::stereo_link},
    }};
};

template <> struct osr::util::enum_meta<osr::model::device::eq_param_id>
{
    using E = osr::model::device::eq_param_id;
    // The strings appear in undo labels, so renaming one changes what the user reads. Each row
    // pairs a name with its enumerator explicitly, so the pairing does not depend on row order.
    static constexpr std::array<std::pair<const char*, E>, 30> items = {{
        {"global_bypass", E::global_bypass},
        {"hpf_in", E::hpf_in},
        {"hpf_freq", E::hpf_freq},
        {"ls_in", E::ls_in},
        {"ls_freq", E::ls_freq},
        {"ls_gain_db", E::ls_gain_db},
        {"bell_1_in", E::bell_1_in},
        {"bell_1_freq", E::bell_1_freq},
        {"bell_1_q", E::bell_1_q},
        {"bell_1_gain_db", E::bell_1_gain_db},
        {"bell_2_in", E::bell_2_in},
        {"bell_2_freq", E::bell_2_freq},
        {"bell_2_q", E::bell_2_q},
        {"bell_2_gain_db", E::bell_2_gain_db},
        {"bell_3_in", E::bell_3_in},
        {"bell_3_freq", E::bell_3_freq},
        {"bell_3_q", E::bell_3_q},
        {"bell_3_gain_db", E::bell_3_gain_db},
        {"hs_in", E::hs_in},
        {"hs_freq", E::hs_freq},
        {"hs_gain_db", E::hs_gain_db},
        {"air_in", E::air_in},
        {"air_gain_db", E::air_gain_db},
        {"lpf_in", E::lpf_in},
        {"lpf_order", E::lpf_order},
        {"lpf_freq", E::lpf_freq},
        {"analog_lf", E::analog_lf},
        {"analog_hf", E::analog_hf},
        {"out_gain", E::out_gain},
        {"oversampling", E::oversampling},
    }};
};
