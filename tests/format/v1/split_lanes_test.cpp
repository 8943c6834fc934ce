// The lanes that overlapping regions move to, against a plain transcription
// of first fit: every lane tried in its order for every region.
#include "osr/format/v1/load_txt.hpp"

#include "tests/format/v1/first_fit_lanes.hpp"
#include "tests/format/v1/legacy_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;
using namespace osr::test::legacy_text;
using v1::extra_lane_table;
using v1::region_lists;

struct lanes_input
{
    std::vector<region_lists> sections;
    std::vector<v3::track> tracks;
};

// Regions on a coarse grid, so that equal starts, touching ends and long
// overlaps are common; `step` of 0.1 s makes sums that round.
lanes_input random_input(std::mt19937_64& random, double step)
{
    const auto below = [&](std::uint64_t n) { return static_cast<int>(random() % n); };
    lanes_input in;
    const int track_count = 1 + below(4);
    for (int t = 0; t < track_count; ++t) {
        v3::track track;
        track.id = {static_cast<std::uint64_t>(t + 1), 1};
        in.tracks.push_back(track);
    }
    const int section_count = 1 + below(5);
    std::uint64_t next_region = 1;
    for (int s = 0; s < section_count; ++s) {
        region_lists lists;
        for (const auto& track : in.tracks) {
            if (below(4) == 0)
                continue;
            auto& list = lists[track.id];
            const int count = below(60);
            const int span = 1 + below(80);
            for (int i = 0; i < count; ++i) {
                v3::region r;
                r.id = {next_region++, 2};
                r.start_time = seconds_t{below(span) * step};
                r.duration = seconds_t{(1 + below(below(3) == 0 ? 40 : 6)) * step};
                list.push_back(r);
            }
        }
        in.sections.push_back(std::move(lists));
    }
    return in;
}

std::vector<std::pair<track_id, std::vector<v3::region>>> in_order(const region_lists& lists)
{
    return {lists.begin(), lists.end()};
}

TEST(split_lanes, chooses_the_lanes_that_trying_every_lane_chooses)
{
    std::size_t lanes_made = 0;
    for (const double step : {0.25, 0.1}) {
        for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
            std::mt19937_64 random{seed};
            const lanes_input in = random_input(random, step);

            auto expected = in.sections;
            extra_lane_table expected_lanes;
            util::random_engine expected_ids{static_cast<std::uint32_t>(seed)};
            test::first_fit_lanes::split_lanes(expected, in.tracks, expected_lanes, expected_ids);

            auto got = in.sections;
            extra_lane_table got_lanes;
            util::random_engine got_ids{static_cast<std::uint32_t>(seed)};
            v1::split_lanes(got, in.tracks, got_lanes, got_ids);

            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(in_order(got[k]), in_order(expected[k]))
                    << "seed " << seed << ", step " << step << ", section " << k;
            for (const auto& track : in.tracks) {
                const auto e = expected_lanes.find(track.id);
                const auto g = got_lanes.find(track.id);
                ASSERT_EQ(g == got_lanes.end() ? std::vector<track_id>{} : g->second,
                          e == expected_lanes.end() ? std::vector<track_id>{} : e->second)
                    << "seed " << seed;
                if (e != expected_lanes.end())
                    lanes_made += e->second.size();
            }
            ASSERT_EQ(got_ids, expected_ids) << "seed " << seed;
        }
    }
    // The inputs do need lanes, many of them.
    EXPECT_GT(lanes_made, 20000u);
}

// The shape of a slow import: one region repeated every 576 ms through a
// section of 15,360 s and kept whole, so that every repeat overlaps all the
// others and opens a lane of its own.
TEST_F(load_txt_test, repeats_that_all_overlap_each_open_a_lane)
{
    std::ifstream in{std::string{OSR_LEGACY_FIXTURES} + "/overlapping_repeats.txt",
                     std::ios::binary};
    const auto a = v1::load_txt(in, 5);
    const std::size_t repeats = 26667;
    ASSERT_EQ(a.track_order.size(), repeats);
    EXPECT_EQ(a.tracks.size(), repeats);
    for (std::size_t lane = 0; lane < repeats; ++lane) {
        const auto rs = regions(a, 0, lane);
        ASSERT_EQ(starts(rs), (std::vector<double>{static_cast<double>(lane) * 576.0 / 1000.0}))
            << lane;
    }
}

} // namespace
