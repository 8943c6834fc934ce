/*
 * Checks the parameter chain of an equaliser and a limiter through its pure functions. A test
 * starts from an empty chain and feeds each action to update, which returns a new chain that has
 * to be assigned back. Values sit in one map per device, keyed by parameter identifier, and a
 * parameter that was not set has no entry. The tests also compare the texts describe builds from
 * actions, and the name tables that those texts rely on.
 */
#include "osr/model/arrangement/devices.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model::device {
namespace {

TEST(devices, reset_limiter_leaves_equaliser_untouched)
{
    chain c;
    c = update(c, set_equaliser_param_action{eq_param_id::hpf_freq, 80.0});
    c = update(c, set_limiter_param_action{limiter_param_id::attack, 5.0});
    c = update(c, reset_limiter_params_action{});
    // Reset empties the map instead of writing default values, so a later lookup finds no entry at
    // all.
    EXPECT_TRUE(c.limiter.values.empty());
    EXPECT_EQ(c.equaliser.values.at(eq_param_id::hpf_freq), 80.0);
}

TEST(devices, setting_twice_keeps_one_entry)
{
    chain c;
    c = update(c, set_limiter_param_action{limiter_param_id::global_bypass, 1.0});
    c = update(c, set_limiter_param_action{limiter_param_id::global_bypass, 0.0});
    // The second action overwrites the entry under the same key, so 1.0 followed by 0.0 leaves one
    // entry holding 0.0.
    EXPECT_EQ(c.limiter.values.size(), 1u);
    EXPECT_EQ(c.limiter.values.at(limiter_param_id::global_bypass), 0.0);
}

TEST(devices, labels)
{
    const chain c;
    // Values are printed with two decimals, so 0.707 is rounded to 0.71.
    EXPECT_EQ(describe(chain_action{set_equaliser_param_action{eq_param_id::bell_2_q, 0.707}}, c),
              "Set equaliser parameter 'bell_2_q' to 0.71");
    EXPECT_EQ(describe(chain_action{reset_equaliser_params_action{}}, c),
              "Reset all equaliser param");
    EXPECT_EQ(describe(chain_action{set_limiter_param_action{limiter_param_id::stereo_link, 1}}, c),
              "Set limiter parameter 'stereo_link' to 1.00");
    EXPECT_EQ(describe(chain_action{reset_limiter_params_action{}}, c), "Reset all limiter param");
}

TEST(devices, unknown_identifier_is_stored_but_has_no_name)
{
    const auto bad = static_cast<eq_param_id>(30);
    // update does not check the identifier, while describe needs its name and throws for 30, so a
    // label can fail for an action that was applied.
    const chain c = update(chain{}, set_equaliser_param_action{bad, 2.0});
    EXPECT_EQ(c.equaliser.values.at(bad), 2.0);
    EXPECT_THROW(describe(chain_action{set_equaliser_param_action{bad, 2.0}}, c),
                 std::runtime_error);
}

TEST(devices, names_round_trip)
{
    EXPECT_STREQ(util::enum_to_name(eq_param_id::oversampling), "oversampling");
    EXPECT_STREQ(util::enum_to_name(limiter_param_id::input_gain_db), "input_gain_db");
    EXPECT_EQ(util::enum_from_name<eq_param_id>("lpf_order"), eq_param_id::lpf_order);
    // Name lookup is case sensitive, and a name without a match gives nullopt, not an exception.
    EXPECT_EQ(util::enum_from_name<limiter_param_id>("Attack"), std::nullopt);
    // The walk covers the raw values from 0 to the count minus one, so it relies on identifiers
    // that are numbered from zero without gaps.
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(eq_param_count); ++v) {
        const auto id = static_cast<eq_param_id>(v);
        EXPECT_EQ(util::enum_from_name<eq_param_id>(util::enum_to_name(id)), id);
    }
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(limiter_param_count); ++v) {
        const auto id = static_cast<limiter_param_id>(v);
        EXPECT_EQ(util::enum_from_name<limiter_param_id>(util::enum_to_name(id)), id);
    }
}

} // namespace
} // namespace osr::model::device
