/*
 * Checks how region actions change a region through update, and how describe words them for the
 * user. Fades are limited by the raw length and group numbers by a range, while probability, gain
 * and mute are stored as given. The slider tests then cover both directions of a mapping whose
 * tested points lie on a straight line in decibels, with unity gain at the middle.
 */
#include "osr/model/arrangement/regions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace osr::model {
namespace {

region two_second_region()
{
    region r;
    r.duration_raw = 2.0;
    return r;
}

TEST(regions, fades_never_exceed_raw_length_together)
{
    // The requested 3.0 is cut to the raw length of 2.0. Setting the fade out to 1.5 then takes
    // room from the other fade: 2.0 - 1.5 leaves 0.5 for the fade in, so the fade set last wins.
    auto r = update(two_second_region(), change_region_fade_in_action{3.0});
    EXPECT_EQ(r.fade_in_duration, 2.0);
    EXPECT_EQ(r.fade_out_duration, 0.0);
    r = update(r, change_region_fade_out_action{1.5});
    EXPECT_EQ(r.fade_out_duration, 1.5);
    EXPECT_EQ(r.fade_in_duration, 0.5);
}

TEST(regions, negative_fade_becomes_zero)
{
    auto r = two_second_region();
    r.fade_in_duration = 1.0;
    r.fade_out_duration = 1.0;
    r = update(r, change_region_fade_in_action{-1.0});
    EXPECT_EQ(r.fade_in_duration, 0.0);
    r = update(r, change_region_fade_out_action{-0.5});
    EXPECT_EQ(r.fade_out_duration, 0.0);
}

TEST(regions, plain_values_are_not_clamped)
{
    region r;
    r = update(r, change_region_probability_action{150.0f});
    r = update(r, change_region_gain_action{4.0f});
    r = update(r, change_region_mute_action{true});
    EXPECT_EQ(r.probability, 150.0f);
    EXPECT_EQ(r.gain, 4.0f);
    EXPECT_TRUE(r.mute);
}

struct group_case
{
    std::int32_t requested;
    std::int32_t stored;
};

class region_group_change : public ::testing::TestWithParam<group_case>
{
};

// A group change clears the pre-v7 flag, even for the same number, and a
// number the draws cannot track becomes no group.
TEST_P(region_group_change, stores_a_drawable_number_and_clears_the_flag)
{
    region r;
    // Starts with the flag set and the same number as requested, so the flag can only turn false
    // through the action itself.
    r.group = region_group{true, GetParam().requested};
    r = update(r, change_region_group_action{GetParam().requested});
    EXPECT_EQ(r.group.value, GetParam().stored);
    EXPECT_FALSE(r.group.use_pre_v7_semantics);
}

// 511 is the largest number here that is kept; 512 and the negative -2 both end as 0.
INSTANTIATE_TEST_SUITE_P(regions, region_group_change,
                         ::testing::Values(group_case{0, 0}, group_case{3, 3}, group_case{511, 511},
                                           group_case{512, 0}, group_case{-2, 0}));

TEST(regions, labels)
{
    const region r;
    EXPECT_EQ(describe(change_region_probability_action{49.6f}, r),
              "Change region probability to: 50");
    EXPECT_EQ(describe(change_region_gain_action{1.0f}, r), "Change region gain to: 0.00 dB");
    EXPECT_EQ(describe(change_region_gain_action{0.5f}, r), "Change region gain to: -6.02 dB");
    EXPECT_EQ(describe(change_region_mute_action{true}, r), "Mute region");
    EXPECT_EQ(describe(change_region_mute_action{false}, r), "Unmute region");
    EXPECT_EQ(describe(change_region_group_action{7}, r), "Change region group to: 7");
    EXPECT_EQ(describe(change_region_fade_in_action{0.126}, r),
              "Change region fade in to: 0.13 beats");
    EXPECT_EQ(describe(change_region_fade_out_action{2.0}, r),
              "Change region fade out to: 2.00 beats");
}

struct slider_case
{
    double position;
    double gain;
};

class region_slider : public ::testing::TestWithParam<slider_case>
{
};

TEST_P(region_slider, position_to_gain)
{
    EXPECT_NEAR(region_slider_to_gain(GetParam().position), GetParam().gain, 1e-9);
}

// In decibels the points are -30 at 0, -15 at 0.25, 0 at 0.5 and +30 at 1. Positions outside that
// range are clamped, so -3.0 gives the gain of 0.0 and 7.0 that of 1.0.
INSTANTIATE_TEST_SUITE_P(regions, region_slider,
                         ::testing::Values(slider_case{0.0, std::pow(10.0, -1.5)},
                                           slider_case{-3.0, std::pow(10.0, -1.5)},
                                           slider_case{0.25, std::pow(10.0, -15.0 / 20.0)},
                                           slider_case{0.5, 1.0},
                                           slider_case{1.0, std::pow(10.0, 1.5)},
                                           slider_case{7.0, std::pow(10.0, 1.5)}));

TEST(regions, gain_to_slider)
{
    EXPECT_DOUBLE_EQ(region_gain_to_slider(1.0), 0.5);
    EXPECT_DOUBLE_EQ(region_gain_to_slider(std::pow(10.0, 1.5)), 1.0);
    // A gain of 100 is +40 dB, above the +30 dB at the top, and is held at 1.0. The lower end is
    // not held: small gains give negative positions.
    EXPECT_DOUBLE_EQ(region_gain_to_slider(100.0), 1.0);
    EXPECT_NEAR(region_gain_to_slider(std::pow(10.0, -15.0 / 20.0)), 0.25, 1e-12);
    EXPECT_LT(region_gain_to_slider(0.001), 0.0); // -60 dB extends the first segment
    EXPECT_EQ(region_gain_to_slider(0.0), -INFINITY);
}

} // namespace
} // namespace osr::model
