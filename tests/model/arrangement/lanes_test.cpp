#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using audio::beats_t;
using testing::make_lane;
using testing::make_region;

constexpr double bpm = 120.0; // 2 beats per second

// A 4-beat region at 0, cut by a region at 2 that lasts 1 beat; then a gap
// until a 2-beat region at 6.
lane sample_lane()
{
    return make_lane({make_region(0.0, 2.0), make_region(2.0, 0.5), make_region(6.0, 1.0)});
}

std::size_t index_of(const lane& l, lane_iterator it)
{
    return static_cast<std::size_t>(it - l.begin());
}

TEST(lanes, region_duration_is_cut_by_the_next_start)
{
    const auto l = sample_lane();
    EXPECT_EQ(region_duration(l, std::size_t{0}, bpm), 2.0);
    EXPECT_EQ(region_duration(l, l.begin() + 1, bpm), 1.0);
    EXPECT_EQ(region_duration(l, std::size_t{2}, bpm), 2.0);
    EXPECT_EQ(region_duration(l, std::size_t{3}, bpm), 0.0);
    EXPECT_EQ(region_duration(l, std::size_t{99}, bpm), 0.0);
}

struct position_case
{
    double beats;
    std::size_t after; // 3 = end
    std::size_t at;
    std::size_t before;
    std::size_t nearest;
};

class lane_queries : public ::testing::TestWithParam<position_case>
{
};

TEST_P(lane_queries, positions)
{
    const auto l = sample_lane();
    const auto& c = GetParam();
    const beats_t p{c.beats};
    EXPECT_EQ(index_of(l, region_after(l, p, bpm)), c.after);
    EXPECT_EQ(index_of(l, region_at(l, p, bpm)), c.at);
    EXPECT_EQ(index_of(l, region_before(l, p)), c.before);
    EXPECT_EQ(index_of(l, region_nearest(l, p, bpm)), c.nearest);
}

INSTANTIATE_TEST_SUITE_P(
    lanes, lane_queries,
    ::testing::Values(position_case{-1.0, 0, 3, 3, 0},  // before the first region
                      position_case{0.0, 0, 0, 3, 0},   // a region's start: none before it
                      position_case{1.999, 0, 0, 0, 0}, //
                      position_case{2.0, 1, 1, 0, 0}, // the cut: both edges meet, the earlier wins
                      position_case{3.5, 2, 3, 1, 1}, // gap, nearer the earlier end
                      position_case{5.5, 2, 3, 1, 2}, // gap, nearer the next start
                      position_case{6.0, 2, 2, 1, 2}, //
                      position_case{8.0, 3, 3, 2, 2}, // the last region's end
                      position_case{100.0, 3, 3, 2, 2})); // past everything

TEST(lanes, empty_lane_gives_end_everywhere)
{
    const lane l;
    EXPECT_EQ(region_after(l, beats_t{1.0}, bpm), l.end());
    EXPECT_EQ(region_at(l, beats_t{1.0}, bpm), l.end());
    EXPECT_EQ(region_before(l, beats_t{1.0}), l.end());
    EXPECT_EQ(region_nearest(l, beats_t{1.0}, bpm), l.end());
}

TEST(lanes, overlapping_part_and_starts_inside)
{
    const auto a = make_region(0.0, 2.0); // 4 beats
    const auto b = make_region(3.0, 1.0);
    EXPECT_EQ(overlapping_part_duration(a, b, bpm), 1.0);
    EXPECT_EQ(overlapping_part_duration(b, make_region(10.0, 1.0), bpm), 0.0);

    EXPECT_TRUE(region_starts_inside_section(beats_t{15.98}, beats_t{16.0}));
    EXPECT_FALSE(region_starts_inside_section(beats_t{15.995}, beats_t{16.0}));
    using seconds = std::chrono::duration<double>;
    EXPECT_TRUE(region_starts_inside_section(seconds{7.99}, seconds{8.0}, bpm));
    EXPECT_FALSE(region_starts_inside_section(seconds{7.996}, seconds{8.0}, bpm));
}

TEST(lanes, overhang_ignores_region_starting_at_the_very_end)
{
    section s;
    s.duration = 16.0;
    // Ends by 15.995, then a region from 15.995 to 20.
    s.regions = s.regions.set(uuid_for<track>{1, 8},
                              make_lane({make_region(10.0, 2.0), make_region(15.995, 2.0025)}));
    const auto [length, tails] = duration_with_overhang(s, bpm);
    EXPECT_EQ(length, 16.0);
    EXPECT_TRUE(tails.empty());
}

TEST(lanes, overhang_reports_one_region_per_track_cut_to_what_sounds)
{
    section s;
    s.duration = 16.0;
    const uuid_for<track> t1{1, 8};
    const uuid_for<track> t2{2, 8};
    // t1: a region from 14 running 6 beats, cut at 18 by a region starting
    // after the end (which is skipped).
    s.regions = s.regions.set(t1, make_lane({make_region(14.0, 3.0), make_region(18.0, 1.0)}));
    s.regions = s.regions.set(t2, make_lane({make_region(0.0, 1.0)}));
    const auto [length, tails] = duration_with_overhang(s, bpm);
    EXPECT_EQ(length, 18.0);
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(tails.at(t1).start_time, 14.0);
    EXPECT_EQ(tails.at(t1).duration_raw, 2.0); // 4 beats at 120 bpm
}

} // namespace
} // namespace osr::model
