// Section lengths and tempos a hostile document can hold: timeline generation
// stays bounded however little time a section takes.

#include "builders.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace osr::model
