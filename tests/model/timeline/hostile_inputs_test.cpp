// Section lengths and tempos a hostile document can hold: timeline generation
// stays bounded however little time a section takes.

#include "builders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace osr::model {
namespace {

using testing::arrangement_builder;

TEST(hostile_inputs, sections_that_take_almost_no_time_end_generation)
{
    struct length_case
    {
        const char* name;
        double beats;
        std::optional<double> section_bpm;
        double arrangement_bpm;
        bool ends; // generation gives up before reaching the duration
    };
    const length_case cases[] = {
        {"1e-6 beats", 1e-6, std::nullopt, 120.0, true},
        {"1e12 bpm on the section", 1.0, 1e12, 120.0, true},
        {"1e12 bpm on the arrangement", 4.0, std::nullopt, 1e12, true},
        {"just under 1 ms", 0.99e-3 * 2.0, std::nullopt, 120.0, true},
        // From 1 ms on every section counts, and 100 of them reach 100 ms.
        {"1 ms", 1e-3 * 2.0 * 1.0001, std::nullopt, 120.0, false},
    };
    const seconds duration{0.1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrangement_builder b;
        b.add_section(1, c.beats, {}, c.section_bpm).start(1, 100.0f).transition(1, 1, 100.0f);
        b.a.bpm = c.arrangement_bpm;
        const auto state = expand_timeline(b, initial_timeline({}, b, {}), duration, {});
        EXPECT_EQ(state.done, c.ends);
        if (c.ends) {
            EXPECT_EQ(state.items.size(), max_consecutive_empty_sections);
        } else {
            EXPECT_GE(state.items.back().end, duration);
            EXPECT_LE(state.items.size(), 101u);
        }

        util::random_engine engine;
        const auto [ids, length] = generate_timeline_ids(engine, b, duration);
        if (c.ends) {
            EXPECT_LT(ids.size(), max_consecutive_empty_sections);
        } else {
            EXPECT_EQ(ids.size(), 99u);
            EXPECT_LE(length, duration);
        }
    }
}

// Sections placed by one expansion that does all the work it may.
std::size_t sections_per_call(const arrangement& a, const section& s)
{
    const auto work = expansion_work(a, s);
    return (max_expansion_work + work - 1) / work;
}

TEST(hostile_inputs, the_work_of_one_expansion_is_bounded_by_sections_regions_and_candidates)
{
    struct work_case
    {
        const char* name;
        int regions;     // in the one section played
        int sections;    // in the section order
        std::size_t per; // work of one placed section
    };
    const work_case cases[] = {
        {"a bare section", 0, 1, expansion_section_cost + 2},
        {"100 regions", 100, 1, expansion_section_cost + 2 + 200},
        {"1000 sections to choose from", 0, 1000, expansion_section_cost + 1001},
        {"a section over the whole bound", 70000, 1, expansion_section_cost + 2 + 140000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrangement_builder b;
        lane regions;
        for (int r = 0; r < c.regions; ++r) {
            regions = regions.push_back(
                testing::make_region(static_cast<std::uint64_t>(r) + 1, 0.0, 1.0));
        }
        b.add_section(1, 4.0, {{1, regions}}).start(1, 100.0f).transition(1, 1, 100.0f);
        for (int s = 2; s <= c.sections; ++s) {
            b.add_section(static_cast<std::uint64_t>(s), 4.0, {});
        }
        const auto& played = b.a.sections[b.a.section_order[0]];
        EXPECT_EQ(expansion_work(b, played), c.per);
        const auto state = expand_timeline(b, initial_timeline({}, b, {}), seconds{1e9}, {});
        EXPECT_EQ(state.items.size(), std::max<std::size_t>(1, sections_per_call(b, played)));
        EXPECT_FALSE(state.done);
    }
}

TEST(hostile_inputs, a_far_duration_is_reached_over_several_calls_drawing_the_same)
{
    // Sections of 2 s on a cycle: generation never ends by itself.
    arrangement_builder b;
    b.add_section(1, 4.0, {}).start(1, 100.0f).transition(1, 1, 100.0f);
    const std::size_t n = sections_per_call(b, b.a.sections[b.a.section_order[0]]);
    const double reach = 2.0 * static_cast<double>(n);
    struct duration_case
    {
        const char* name;
        double duration;
        std::size_t placed;
    };
    const duration_case cases[] = {
        {"one section short of the bound", reach - 2.0, n - 1},
        {"the bound's last section ends at the duration", reach, n},
        {"just past what the bound reaches", reach + 0.5, n},
        {"1e9 s", 1e9, n},
        {"2^31 s", 2147483648.0, n},
        {"the largest double", std::numeric_limits<double>::max(), n},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = expand_timeline(b, initial_timeline({}, b, {}), seconds{c.duration}, {});
        EXPECT_EQ(first.items.size(), c.placed);
        EXPECT_FALSE(first.done);
        // A later call goes on from there, by at most as much again.
        const auto second = expand_timeline(b, first, seconds{c.duration}, {});
        const bool reached = !(seconds{c.duration} > first.items.back().end);
        const double needed = std::ceil(c.duration / 2.0);
        const std::size_t expected = reached                                 ? c.placed
                                     : needed < static_cast<double>(c.placed + n)
                                         ? static_cast<std::size_t>(needed)
                                         : c.placed + n;
        EXPECT_EQ(second.items.size(), expected);
    }
    // Stopping at the bound draws nothing more than stopping at a duration:
    // the same sections and choices follow.
    const auto by_bound = expand_timeline(
        b, expand_timeline(b, initial_timeline({}, b, {}), seconds{reach + 0.5}, {}),
        seconds{reach + 0.5}, {});
    const auto by_duration = expand_timeline(
        b, expand_timeline(b, initial_timeline({}, b, {}), seconds{reach}, {}),
        seconds{reach + 0.5}, {});
    EXPECT_EQ(by_bound.items.size(), n + 1);
    EXPECT_EQ(by_bound, by_duration);
}

} // namespace
} // namespace osr::model
