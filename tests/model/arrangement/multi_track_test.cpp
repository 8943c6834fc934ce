/*
 * Checks how an action aimed at one reference track spreads to a group of target tracks through
 * update_tracks. Panning and gain slider actions reach the targets as the change the reference
 * makes, while name, gain and channel actions are applied to them as they stand. The tests start
 * from small constant tables and look at the returned table, so they share no changing state.
 */
#include "osr/model/arrangement/multi_track.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace osr::model {
namespace {

const uuid_for<track> a_id{1, 8};
const uuid_for<track> b_id{2, 8};
const uuid_for<track> c_id{3, 8};
const uuid_for<track> d_id{4, 8};

track make_track(uuid_for<track> id, float panning, float gain = 1.0f)
{
    track t;
    t.id = id;
    t.panning = panning;
    t.gain = gain;
    return t;
}

persist::set<uuid_for<track>> select(std::initializer_list<uuid_for<track>> ids)
{
    persist::set<uuid_for<track>> s;
    for (const auto& id : ids) {
        s = s.insert(id);
    }
    return s;
}

const persist::table<track> three = {make_track(a_id, -0.2f), make_track(b_id, 0.5f),
                                     make_track(c_id, 0.9f)};

TEST(multi_track, panning_moves_by_the_reference_change_within_range)
{
    // The reference goes from -0.2 to 0, a change of +0.2. Track b follows from 0.5 to 0.7, and c
    // would reach 1.1, so it is held at 1.
    const auto r =
        update_tracks(three, a_id, select({a_id, b_id, c_id}), change_panning_action{0.0f});
    EXPECT_EQ(r.at(a_id).panning, 0.0f);
    EXPECT_FLOAT_EQ(r.at(b_id).panning, 0.7f);
    EXPECT_EQ(r.at(c_id).panning, 1.0f);
}

TEST(multi_track, reference_changes_even_when_not_selected)
{
    // The reference moves by -0.8, which takes b from 0.5 to -0.3, although a itself is not in the
    // selection.
    const auto r = update_tracks(three, a_id, select({b_id}), change_panning_action{-1.0f});
    EXPECT_EQ(r.at(a_id).panning, -1.0f);
    EXPECT_EQ(r.at(b_id).panning, -0.3f);
    EXPECT_EQ(r.at(c_id).panning, 0.9f); // not a target
    // An empty selection is not the same as std::nullopt: it adds no targets, but the reference
    // still changes.
    EXPECT_EQ(update_tracks(three, a_id, select({}), change_name_action{"x"}).at(a_id).name, "x");
}

TEST(multi_track, gain_slider_moves_by_the_reference_change)
{
    const persist::table<track> tracks = {
        make_track(a_id, 0, static_cast<float>(track_slider_to_gain(0.55))),
        make_track(b_id, 0, static_cast<float>(track_slider_to_gain(0.3))),
        make_track(d_id, 0, 1e-6f), // below -80 dB: a negative position
    };
    const double ref_pos = track_gain_to_slider(tracks.at(a_id).gain);
    // With std::nullopt the whole table is the target. The shared change is 0.1 in slider
    // position, not in gain, so each gain is converted to a position, moved and converted back.
    const auto r =
        update_tracks(tracks, a_id, std::nullopt, change_gain_slider_action{ref_pos + 0.1});
    EXPECT_NEAR(r.at(a_id).gain, track_slider_to_gain(ref_pos + 0.1), 1e-6);
    const double expected_b = track_gain_to_slider(tracks.at(b_id).gain) + 0.1;
    EXPECT_NEAR(r.at(b_id).gain, track_slider_to_gain(expected_b), 1e-6);
    EXPECT_NEAR(track_gain_to_slider(r.at(b_id).gain), 0.4, 1e-3);
    const double d_pos = track_gain_to_slider(1e-6f);
    EXPECT_LT(d_pos, 0.0); // the first segment extended
    EXPECT_NEAR(r.at(d_id).gain, track_slider_to_gain(d_pos + 0.1), 1e-9);
}

TEST(multi_track, silent_target_gets_the_lowest_gain)
{
    const persist::table<track> tracks = {make_track(a_id, 0, 1.0f), make_track(b_id, 0, 0.0f)};
    // A finite change added to -inf is still -inf, so the result has to be clamped to position 0,
    // where the gain is 0.0001 or -80 dB.
    const auto r = update_tracks(tracks, a_id, std::nullopt, change_gain_slider_action{0.5});
    EXPECT_NEAR(r.at(b_id).gain, 0.0001, 1e-9); // -inf position clamps to 0
}

TEST(multi_track, name_gain_and_channels_reach_every_target_unchanged)
{
    const auto r = update_tracks(three, b_id, std::nullopt, change_gain_action{0.25f});
    for (const auto& t : r) {
        EXPECT_EQ(t.gain, 0.25f);
    }
    channel_changes ch;
    ch = ch.push_back({2, 5});
    // Track b is only the reference and not selected, yet it gets the channel change along with a.
    const auto o = update_tracks(three, b_id, select({a_id}), change_audio_outputs_action{ch});
    EXPECT_EQ(o.at(a_id).audio_outputs, (persist::flex_vector<int>{0, 1, 5}));
    EXPECT_EQ(o.at(b_id).audio_outputs, (persist::flex_vector<int>{0, 1, 5}));
    EXPECT_EQ(o.at(c_id).audio_outputs, default_channels());
}

TEST(multi_track, missing_reference_applies_the_action_plainly)
{
    // Without a row for the reference there is no change to measure, so 0.3 is set in each track
    // as an absolute value.
    const auto r = update_tracks(three, d_id, std::nullopt, change_panning_action{0.3f});
    for (const auto& t : r) {
        EXPECT_EQ(t.panning, 0.3f);
    }
    const auto s = update_tracks(three, d_id, select({}), change_panning_action{0.3f});
    EXPECT_EQ(s, three);
}

TEST(multi_track, removed_track_in_selection_is_not_created)
{
    // The selection may name a track that has no row. Writing to it would add a fourth track, so
    // it has to be skipped.
    const auto r = update_tracks(three, a_id, select({d_id}), change_name_action{"n"});
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.count(d_id), 0u);
}

} // namespace
} // namespace osr::model
