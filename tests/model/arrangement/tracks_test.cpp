/*
 * Checks the track model: the volume slider's conversion between position, decibels and gain, the
 * actions that update applies to a track, and the labels describe gives them. The slider follows a
 * table with steps of 0.01, clamped to -80 dB at the bottom and 0 dB at the top. Channel changes
 * are tested on outputs and inputs with the same rows, as both follow the same rules. Labels come
 * in two forms, one for a single track and one for a group named by a string.
 */
#include "osr/model/arrangement/tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace osr::model {
namespace {

struct db_case
{
    double position;
    double db;
    double tolerance;
};

class track_slider_db : public ::testing::TestWithParam<db_case>
{
};

TEST_P(track_slider_db, position_to_decibels)
{
    EXPECT_NEAR(track_slider_to_db(GetParam().position), GetParam().db, GetParam().tolerance);
}

// The position 0.005 falls between two table entries, so its value is interpolated. Positions
// above 1 give 0 dB; negative ones and NaN give -80 dB, so a bad position ends in the quietest
// value instead of spreading NaN.
INSTANTIATE_TEST_SUITE_P(tracks, track_slider_db,
                         ::testing::Values(db_case{0.0, -80.0, 0.0}, db_case{0.005, -75.47, 0.01},
                                           db_case{0.075, -48.660722, 1e-9},
                                           db_case{0.5, -15.363015, 1e-9}, db_case{1.0, 0.0, 0.0},
                                           db_case{1.5, 0.0, 0.0}, db_case{-1.0, -80.0, 0.0},
                                           db_case{NAN, -80.0, 0.0}));

struct gain_case
{
    double gain;
    double position;
};

class track_gain_slider : public ::testing::TestWithParam<gain_case>
{
};

TEST_P(track_gain_slider, gain_to_position)
{
    EXPECT_NEAR(track_gain_to_slider(GetParam().gain), GetParam().position, 1e-6);
}

// A gain of 2.0 is above the top of the slider and is held at 1.0. At the bottom, 0.0001 is -80
// dB, which is position 0.
INSTANTIATE_TEST_SUITE_P(tracks, track_gain_slider,
                         ::testing::Values(gain_case{1.0, 1.0}, gain_case{2.0, 1.0},
                                           // the two equal entries 7 and 8: from below
                                           // the first, from above the second
                                           gain_case{std::pow(10.0, -48.6607221 / 20.0), 0.07},
                                           gain_case{std::pow(10.0, -48.6607219 / 20.0), 0.08},
                                           gain_case{0.0001, 0.0}));

TEST(tracks, gain_slider_edges)
{
    // 1e-5 is -100 dB, below the table's -80 dB, and gives a negative position instead of being
    // held at 0. Zero gain has no finite decibel value and gives minus infinity.
    EXPECT_LT(track_gain_to_slider(1e-5), 0.0);
    EXPECT_EQ(track_gain_to_slider(0.0), -INFINITY);
    EXPECT_NEAR(track_slider_to_gain(0.0), 0.0001, 1e-12);
    EXPECT_EQ(track_slider_to_gain(1.0), 1.0);
    // Goes through all 101 table positions. The tolerance is one whole step because entries 7 and
    // 8 are equal: 0.07 and 0.08 give the same gain, and the way back can only return one of them.
    for (int k = 0; k <= 100; ++k) {
        const double p = k / 100.0;
        const double back = track_gain_to_slider(track_slider_to_gain(p));
        // A flat step maps back to one of its two positions.
        EXPECT_NEAR(back, p, 0.01 + 1e-6);
    }
}

TEST(tracks, slider_action_stores_converted_gain)
{
    const auto t = update(track{}, change_gain_slider_action{0.5});
    // The power is computed in double and narrowed to float at the end. The exact comparison
    // relies on the same order, as rounding earlier could change the last bit.
    EXPECT_EQ(t.gain, static_cast<float>(std::pow(10.0, -15.363015 / 20.0)));
}

TEST(tracks, plain_values_are_not_clamped)
{
    auto t = update(track{}, change_panning_action{3.0f});
    t = update(t, change_gain_action{5.0f});
    t = update(t, change_name_action{"Bass"});
    EXPECT_EQ(t.panning, 3.0f);
    EXPECT_EQ(t.gain, 5.0f);
    EXPECT_EQ(t.name, "Bass");
}

struct channel_case
{
    std::vector<int> before;
    std::vector<std::pair<std::size_t, int>> changes;
    std::vector<int> after;
};

class channel_changes_table : public ::testing::TestWithParam<channel_case>
{
};

TEST_P(channel_changes_table, outputs_and_inputs)
{
    const auto& c = GetParam();
    track t;
    t.audio_outputs = persist::flex_vector<int>(c.before.begin(), c.before.end());
    t.audio_inputs = t.audio_outputs;
    const channel_changes changes(c.changes.begin(), c.changes.end());
    const persist::flex_vector<int> expected(c.after.begin(), c.after.end());
    // Both updates start from the same t, which neither changes, so outputs and inputs are checked
    // independently.
    EXPECT_EQ(update(t, change_audio_outputs_action{changes}).audio_outputs, expected);
    EXPECT_EQ(update(t, change_audio_inputs_action{changes}).audio_inputs, expected);
}

// Each change is a pair of index and channel. An index past the end first grows the list, filling
// each gap with its own index: setting 3 to 7 in {0, 1} gives {0, 1, 2, 7}. With no changes at all
// the list goes back to {0, 1}, whatever it held.
INSTANTIATE_TEST_SUITE_P(tracks, channel_changes_table,
                         ::testing::Values(channel_case{{0, 1}, {{3, 7}}, {0, 1, 2, 7}},
                                           channel_case{{0, 1}, {{0, 5}, {1, 6}}, {5, 6}},
                                           channel_case{{0, 1}, {{5, 9}}, {0, 1, 2, 3, 4, 9}},
                                           channel_case{{4, 5, 6, 7}, {}, {0, 1}}, // empty resets
                                           channel_case{{}, {{0, 3}}, {3}}));

TEST(tracks, labels_for_one_track)
{
    track t;
    t.name = "Drums";
    // A rename shows the new name only, while the other labels name the track by its current one.
    EXPECT_EQ(describe(change_name_action{"Kit"}, t), "Change track name to: Kit");
    EXPECT_EQ(describe(change_panning_action{-0.5f}, t), "Change track 'Drums' panning to -0.50");
    EXPECT_EQ(describe(change_gain_action{0.5f}, t), "Change track 'Drums' gain to: -6.02 dB");
    // The label shows the converted gain, not the slider position: position 1.0 reads as 0.00 dB.
    EXPECT_EQ(describe(change_gain_slider_action{1.0}, t), "Change track 'Drums' gain to: 0.00 dB");
    EXPECT_EQ(describe(change_audio_outputs_action{}, t), "Change track 'Drums' audio outputs");
    EXPECT_EQ(describe(change_audio_inputs_action{}, t), "Change track 'Drums' audio inputs");
}

TEST(tracks, labels_for_several_tracks)
{
    const std::string who = "all tracks";
    EXPECT_EQ(describe(change_name_action{"X"}, who), "Change track name to X for all tracks");
    EXPECT_EQ(describe(change_panning_action{}, who), "Change panning for all tracks");
    EXPECT_EQ(describe(change_gain_action{}, who), "Change track gain for all tracks");
    EXPECT_EQ(describe(change_gain_slider_action{}, who), "Change track gain for all tracks");
    EXPECT_EQ(describe(change_audio_outputs_action{}, who),
              "Change track audio outputs for all tracks");
    EXPECT_EQ(describe(change_audio_inputs_action{}, who),
              "Change track audio inputs for all tracks");
}

} // namespace
} // namespace osr::model
