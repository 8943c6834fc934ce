/*
 * Checks the playback parameters as plain values: their defaults, the reduced set that
 * initial_player derives from them, and the result update returns for an action. The track-set
 * actions share one parameterized body, which runs once for each set_case row. Results are mostly
 * compared as whole values, so a change to an unrelated field also fails a test.
 */
#include "osr/model/editor/playback_params.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using track_id = util::uuid_for<track>;

const track_id a{1, 1};
const track_id b{2, 2};

TEST(playback_params, defaults_are_those_of_a_reset_editor)
{
    const playback_params p;
    EXPECT_EQ(p.start_time, 0.0);
    EXPECT_EQ(p.loop_start_time, 0.0);
    EXPECT_EQ(p.loop_duration, 8.0);
    EXPECT_FALSE(p.loop_enabled);
    EXPECT_TRUE(p.dynamic);
    EXPECT_TRUE(p.expand);
    EXPECT_TRUE(p.selection_loop_enabled);
    EXPECT_FALSE(p.repeat || p.repeat_on_end || p.random_form || p.certainty);
    EXPECT_TRUE(p.solo.empty() && p.mute.empty() && p.premute.empty());
}

TEST(playback_params, initial_player_keeps_only_track_sets_and_generation_flags)
{
    playback_params p;
    p.start_time = 3.0;
    p.loop_start_time = 1.0;
    p.loop_duration = 2.0;
    p.loop_enabled = true;
    p.dynamic = false;
    p.expand = false;
    // Solo and mute get different tracks, so a mix-up of the two sets would show in the
    // comparison.
    p.solo = p.solo.insert(a);
    p.mute = p.mute.insert(b);
    p.premute = p.premute.insert(a);
    p.repeat = true;
    p.selection_loop_enabled = true;
    p.repeat_on_end = true;
    p.random_form = true;
    p.certainty = true;

    // Starts from the defaults, so what is not set below must be reset: start_time 3.0 goes back
    // to 0.0, and premute, repeat and certainty are dropped.
    playback_params expected;
    expected.solo = p.solo;
    expected.mute = p.mute;
    expected.repeat_on_end = true;
    expected.random_form = true;
    // Set by hand because the default is true; initial_player turns it off even though p has it
    // on.
    expected.selection_loop_enabled = false;
    EXPECT_EQ(initial_player(p), expected);
}

struct set_case
{
    const char* name;
    playback_params_action action;
    // Must name the set that the action changes, since the test body reads only this one.
    track_id_set playback_params::*member;
    bool start_with_a;
    bool expect_a;
};

class playback_params_sets : public testing::TestWithParam<set_case>
{
};

TEST_P(playback_params_sets, set_actions_add_and_remove_one_track)
{
    const auto& c = GetParam();
    playback_params p;
    // Track b is present either way, so an action that replaced or cleared the whole set would be
    // caught.
    if (c.start_with_a) {
        p.*c.member = (p.*c.member).insert(a).insert(b);
    } else {
        p.*c.member = (p.*c.member).insert(b);
    }
    const auto before = p;
    const auto r = update(p, c.action);
    EXPECT_EQ((r.*c.member).count(a) != 0, c.expect_a);
    EXPECT_EQ((r.*c.member).count(b), 1u) << "other tracks stay";
    // An action asking for the state already there, such as mute_off_absent, must leave every
    // field equal.
    if (c.start_with_a == c.expect_a) {
        EXPECT_EQ(r, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, playback_params_sets,
    testing::Values(
        set_case{"mute_on", set_mute_action{a, true}, &playback_params::mute, false, true},
        set_case{"mute_off_absent", set_mute_action{a, false}, &playback_params::mute, false,
                 false},
        set_case{"mute_off", set_mute_action{a, false}, &playback_params::mute, true, false},
        set_case{"solo_on_present", set_solo_action{a, true}, &playback_params::solo, true, true},
        set_case{"solo_off", set_solo_action{a, false}, &playback_params::solo, true, false},
        set_case{"premute_on", set_premute_action{a, true}, &playback_params::premute, false, true},
        set_case{"premute_off_absent", set_premute_action{a, false}, &playback_params::premute,
                 false, false}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(playback_params, scalar_actions_and_whole_replacement)
{
    playback_params p;
    p = update(p, set_start_time_action{4.5});
    EXPECT_EQ(p.start_time, 4.5);
    p = update(p, set_repeat_action{true});
    EXPECT_TRUE(p.repeat);

    // Keeps the default start_time and repeat, while p holds 4.5 and true, so a merge instead of a
    // replacement would fail.
    playback_params other;
    other.solo = other.solo.insert(a);
    other.mute = other.mute.insert(b);
    other.premute = other.premute.insert(a);
    other.loop_enabled = true;
    other.certainty = true;
    EXPECT_EQ(update(p, update_playback_params_action{other}), other);
}

} // namespace
} // namespace osr::model
