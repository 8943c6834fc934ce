// Actions a hostile host or a corrupt document can send the arrangement
// reducer, each with the state it must leave.

#include "builders.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>

namespace osr::model {
namespace {

using testing::make_arrangement;
using testing::make_lane;
using testing::make_region;
using testing::with_lane;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_d = std::numeric_limits<double>::infinity();

arrangement fixture()
{
    // One region sits in section 0 on track 0, so region actions aimed at index 0 reach a real
    // region and are refused for their value, not for a missing target.
    auto a = make_arrangement(2, 2);
    return with_lane(std::move(a), 0, 0, make_lane({make_region(0.0, 1.0, 7)}));
}

channel_changes change_at(std::size_t position, int channel)
{
    // push_back on the persistent vector returns a new list, so calls can be chained to add
    // further position and channel pairs.
    return channel_changes{}.push_back({position, channel});
}

TEST(hostile_inputs, arrangement_actions_that_are_refused_leave_the_state_unchanged)
{
    const auto a = fixture();
    const auto track = a.track_order[0];
    const auto section = a.section_order[0];
    // These helpers wrap a track or region action in the outer action that addresses it, so the
    // same bad value can be sent to one track, to all tracks or to a single region.
    auto for_track = [&](track_action act) {
        return arrangement_action{track_pair_action{track, act}};
    };
    auto for_all = [&](track_action act) {
        return arrangement_action{arrangement_track_all_action{track, act}};
    };
    auto for_region = [&](region_action act) {
        return arrangement_action{region_tuple_action{section, track, 0, act}};
    };
    struct action_case
    {
        const char* name;
        arrangement_action action;
    };
    // Tempo is bounded at 10000, signature parts at 1024, and channel positions and channel
    // numbers at 1023. Several cases sit just past a bound, such as 10000.5, 1025 and position
    // 1024. In the case with one bad change, the valid change of position 0 to channel 3 must be
    // dropped along with position 5000, so a list is taken whole or not at all.
    const action_case cases[] = {
        {"tempo above 1e4 bpm", change_bpm_action{1e12, {}}},
        {"tempo just above the bound", change_bpm_action{10000.5, {}}},
        {"infinite tempo", change_bpm_action{inf_d, {}}},
        {"signature count INT_MAX", change_signature_action{{INT_MAX, 4}, {}}},
        {"signature unit INT_MAX", change_signature_action{{4, INT_MAX}, {}}},
        {"signature count 1025", change_signature_action{{1025, 4}, {}}},
        {"master gain NaN", change_master_gain_action{nan_f}},
        {"master gain infinite", change_master_gain_action{inf_f}},
        {"master panning NaN", change_master_panning_action{nan_f}},
        {"track gain NaN", for_track(change_gain_action{nan_f})},
        {"track gain +inf", for_track(change_gain_action{inf_f})},
        {"track gain -inf", for_track(change_gain_action{-inf_f})},
        {"track gain slider NaN", for_track(change_gain_slider_action{nan_d})},
        {"track panning NaN", for_track(change_panning_action{nan_f})},
        {"all tracks' gain NaN", for_all(change_gain_action{nan_f})},
        {"all tracks' panning NaN", for_all(change_panning_action{nan_f})},
        {"output position 2^20", for_track(change_audio_outputs_action{change_at(1u << 20, 0)})},
        {"output position 1024", for_track(change_audio_outputs_action{change_at(1024, 0)})},
        {"output channel 1024", for_track(change_audio_outputs_action{change_at(0, 1024)})},
        {"input position 2^40",
         for_track(change_audio_inputs_action{change_at(std::size_t{1} << 40, 1)})},
        {"one bad change among good ones",
         for_track(change_audio_outputs_action{change_at(0, 3).push_back({5000, 1})})},
        {"all tracks' outputs at 2^20",
         for_all(change_audio_outputs_action{change_at(1u << 20, 0)})},
        {"region gain NaN", for_region(change_region_gain_action{nan_f})},
        {"region gain infinite", for_region(change_region_gain_action{inf_f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole arrangement is compared, so a side effect elsewhere in the state also fails. A
        // NaN that got stored would fail as well, since NaN does not equal itself.
        EXPECT_EQ(update(a, c.action), a);
    }
}

TEST(hostile_inputs, values_at_the_bounds_are_still_taken)
{
    const auto a = fixture();
    const auto track = a.track_order[0];
    // The bound itself is allowed: 10000 is taken, while 10000.5 is refused in the table above.
    EXPECT_EQ(update(a, change_bpm_action{10000.0, {}}).bpm, 10000.0);
    EXPECT_EQ(update(a, change_signature_action{{1024, 1024}, {}}).signature,
              (signature{1024, 1024}));
    // Zero and negative signatures keep their own handling (no grid).
    EXPECT_EQ(update(a, change_signature_action{{0, -3}, {}}).signature, (signature{0, -3}));
    const auto b =
        update(a, track_pair_action{track, change_audio_outputs_action{change_at(3, 1023)}});
    // Writing channel 1023 at position 3 must not leave holes, so positions 0 to 2 hold their own
    // index as the channel.
    EXPECT_EQ(b.tracks.at(track).audio_outputs, (persist::flex_vector<int>{0, 1, 2, 1023}));
    // A slider position outside [0, 1] is clamped, as a gain of 0 moved
    // relatively produces.
    const auto c = update(a, track_pair_action{track, change_gain_slider_action{-inf_d}});
    // Negative infinity is clamped to slider position 0, whose gain is 0.0001, or -80 dB. This
    // differs from the direct gain action, which refuses the same value, and from a NaN slider
    // position, which is also refused.
    EXPECT_FLOAT_EQ(c.tracks.at(track).gain, 0.0001f);
}

TEST(hostile_inputs, duplicating_very_long_names_neither_overflows_nor_loses_the_number)
{
    struct name_case
    {
        const char* name;
        std::string original;
        std::string copy;
    };
    // Names of tens of thousands of characters make any matching that recurses once per character
    // run out of stack, which short names would not show.
    const std::string letters(30000, 'a');
    std::string alternating;
    for (int i = 0; i < 10000; ++i)
        alternating += "b1";
    // A trailing number is raised by one, and a name without one gets a space and 2. The
    // alternating name has 20,000 characters, so its first 19,999 end in b and the final 1 becomes
    // 2. A number too large to parse is replaced by 2 directly after the letters. A name that
    // starts with a digit is not split, so its last 1 stays and a space and 2 are appended.
    const name_case cases[] = {
        {"letters then a number", letters + "7", letters + "8"},
        {"letters only", letters, letters + " 2"},
        {"letters and digits alternating", alternating, alternating.substr(0, 19999) + "2"},
        {"a number that does not fit", letters + "99999999999", letters + "2"},
        {"digits first", "1" + letters + "1", "1" + letters + "1 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as flags: a failure would print 30,000 characters.
        EXPECT_TRUE(duplicate_name(c.original, persist::set<std::string>{}.insert(c.original)) ==
                    c.copy);
        // The same name then goes through the reducer, so renaming and duplicating a track must
        // give the result that duplicate_name gives on its own.
        auto a = make_arrangement(1, 1);
        const auto track = a.track_order[0];
        a = update(std::move(a), track_pair_action{track, change_name_action{c.original}});
        a = update(std::move(a),
                   duplicate_tracks_action{persist::flex_vector<uuid_for<model::track>>{track}, 0});
        // Stops the test here if no copy was made, since the next line reads the second position,
        // where the copy belongs.
        ASSERT_EQ(a.track_order.size(), 2u);
        EXPECT_TRUE(a.tracks.at(a.track_order[1]).name == c.copy);
    }
    auto a = make_arrangement(1, 1);
    a.forms = a.forms.update(a.current_form, [&](form f) {
        f.name = letters + "01";
        return f;
    });
    a = update(std::move(a), duplicate_current_form_action{});
    // Zero padding survives, so 01 becomes 02 and not 2. The lookup goes through current_form,
    // which means the copy has become the selected form.
    EXPECT_TRUE(a.forms.at(a.current_form).name == letters + "02");
}

} // namespace
} // namespace osr::model
