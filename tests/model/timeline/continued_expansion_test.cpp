// One expansion to a far duration stops short at its bound of work, and the
// calls that follow must go on exactly as one unbounded call would: the runs
// of sections that take no time, which end generation, are counted across
// calls too. Checked on small fixtures and on random arrangements, where one
// far call repeated must give the same state as calls of random sizes.
//
// The random cases here are a slice for every test run; a longer campaign:
//   OSR_CONTINUED_EXPANSION_CASES=20000 osr_model_timeline_tests
//   --gtest_filter='continued_expansion.*'

#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/util/log.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace osr::model {
namespace {

using namespace testing;

// 0.75 ms at 120 bpm, shorter than min_section_seconds.
constexpr double tiny_beats = 0.0015;

bool stops_short(const timeline_state& s, double duration)
{
    return !s.done && (s.items.empty() || duration > s.items.back().end.count());
}

// Sections shorter than the minimum at the end of the timeline, in a row.
std::size_t trailing_tiny(const timeline_state& s)
{
    std::size_t n = 0;
    for (auto i = s.items.size(); i > 0; --i) {
        const auto& item = s.items[i - 1];
        if (item.end.count() - item.start.count() >= min_section_seconds) {
            break;
        }
        ++n;
    }
    return n;
}

struct quiet_log
{
    spdlog::level::level_enum old = util::logger()->level();
    quiet_log() { util::logger()->set_level(spdlog::level::off); }
    ~quiet_log() { util::logger()->set_level(old); }
};

TEST(continued_expansion, a_tiny_section_on_a_cycle_ends_however_the_calls_are_sized)
{
    arrangement_builder b;
    b.add_section(1, tiny_beats).start(1, 100.0f).transition(1, 1, 100.0f);
    quiet_log quiet;
    const auto once = expand_timeline(b, initial_timeline({}, b, {}), seconds{1.0}, {});
    EXPECT_TRUE(once.done);
    EXPECT_EQ(once.items.size(), max_consecutive_empty_sections);
    // Calls 10 ms apart, as far as they go on asking.
    auto stepped = initial_timeline({}, b, {});
    for (int k = 1; k <= 2000 && !stepped.done; ++k) {
        stepped = expand_timeline(b, std::move(stepped), seconds{0.01 * k}, {});
    }
    EXPECT_EQ(stepped.items.size(), once.items.size());
    EXPECT_TRUE(stepped == once);
}

TEST(continued_expansion, a_run_that_the_work_bound_stops_is_counted_on)
{
    // Section 1 takes almost the whole bound; then section 2, a tiny one,
    // follows itself.
    lane heavy;
    {
        auto t = heavy.transient();
        for (std::uint64_t r = 1; r <= 65000; ++r) {
            t.push_back(make_region(r, 0.0, 1.0));
        }
        heavy = std::move(t).persistent();
    }
    arrangement_builder b;
    b.add_section(1, 4.0, {{1, heavy}}).add_section(2, tiny_beats);
    b.start(1, 100.0f).transition(1, 2, 100.0f).transition(2, 2, 100.0f);
    quiet_log quiet;
    const auto first = expand_timeline(b, initial_timeline({}, b, {}), seconds{1e9}, {});
    ASSERT_FALSE(first.done);
    const std::size_t tiny_first = first.items.size() - 1;
    ASSERT_GT(tiny_first, 0u);
    ASSERT_LT(tiny_first, max_consecutive_empty_sections);
    const auto second = expand_timeline(b, first, seconds{1e9}, {});
    EXPECT_TRUE(second.done);
    EXPECT_EQ(trailing_tiny(second), max_consecutive_empty_sections);
    EXPECT_EQ(second.items.size(), 1 + max_consecutive_empty_sections);
}

TEST(continued_expansion, playing_into_tiny_sections_ends_the_timeline)
{
    // A 2 s section, then a tiny one that follows itself; the player asks
    // for a second ahead of the position whenever that passes the end.
    arrangement_builder b;
    b.add_section(1, 4.0).add_section(2, tiny_beats);
    b.start(1, 100.0f).transition(1, 2, 100.0f).transition(2, 2, 100.0f);
    quiet_log quiet;
    auto state = initial_timeline({}, b, {});
    for (double p = 0.0; p < 5.0; p += 0.01) {
        const double end = state.items.empty() ? 0.0 : state.items.back().end.count();
        if (!state.done && p + 1.0 >= end) {
            state = update(std::move(state), expand_timeline_action{seconds{p + 1.0}, {}}, b);
        }
    }
    EXPECT_TRUE(state.done);
    EXPECT_EQ(state.items.size(), 1 + max_consecutive_empty_sections);
}

// Random arrangements whose sections may take no time, too little, or have
// no valid length, beside ordinary and heavy ones (whose regions make the
// work bound stop expansion after a few dozen sections).
struct arrangement_maker : random_picks
{
    using random_picks::random_picks;

    std::uint64_t next_region = 1;

    lane random_lane(int regions)
    {
        auto l = lane{}.transient();
        const std::uint64_t first = next_region;
        for (int k = 0; k < regions; ++k) {
            auto r = make_region(next_region++, real(0.0, 4.0), real(0.1, 4.0),
                                 static_cast<float>(pick(5) * 25));
            if (chance(25)) {
                r.group = {chance(20), 1 + pick(3)};
            }
            if (k > 0 && chance(10)) {
                r.linked_region_id = rid(first + static_cast<std::uint64_t>(pick(k)));
            }
            l.push_back(r);
        }
        return std::move(l).persistent();
    }

    section random_section(std::uint64_t n)
    {
        section s;
        s.id = sid(n);
        s.name = "section " + std::to_string(n);
        int regions = pick(4);
        switch (pick(7)) {
        case 0: // shorter than the minimum
            s.duration = real(0.0, 0.00199);
            s.bpm = 120.0;
            break;
        case 1:
            s.duration = 0.0;
            break;
        case 2: // no valid length
            if (chance(50)) {
                s.duration = -4.0;
            } else {
                s.bpm = chance(50) ? 0.0 : std::numeric_limits<double>::quiet_NaN();
            }
            break;
        case 3: // heavy
            s.duration = 1.0 + pick(4);
            regions = 300 + pick(1500);
            break;
        default:
            s.duration = 1.0 + pick(8);
            if (chance(20)) {
                s.bpm = real(60.0, 240.0);
            }
            break;
        }
        for (std::uint64_t t = 1; t <= 2; ++t) {
            if (regions > 0 && chance(70)) {
                s.regions = s.regions.set(tid(t), random_lane(t == 1 ? regions : pick(4)));
            }
        }
        return s;
    }

    arrangement random_arrangement()
    {
        arrangement_builder b;
        b.a.bpm = real(60.0, 180.0);
        const int sections = 1 + pick(6);
        for (int n = 1; n <= sections; ++n) {
            const auto s = random_section(static_cast<std::uint64_t>(n));
            b.a.sections = b.a.sections.insert(s);
            b.a.section_order = b.a.section_order.push_back(s.id);
        }
        // Sections that no form plays still count as candidates of every
        // draw: with many of them a few dozen sections reach the work bound.
        if (chance(50)) {
            auto more = b.a.sections.transient();
            auto order = b.a.section_order.transient();
            for (std::uint64_t n = 0, count = 1000 + pick(4000); n < count; ++n) {
                section s;
                s.id = sid(100000 + n);
                s.duration = 4.0;
                more.insert(s);
                order.push_back(s.id);
            }
            b.a.sections = std::move(more).persistent();
            b.a.section_order = std::move(order).persistent();
        }
        const int forms = 1 + pick(3);
        for (int f = 2; f <= forms; ++f) {
            b.add_form(static_cast<std::uint64_t>(f));
        }
        for (int f = 1; f <= forms; ++f) {
            const auto fn = static_cast<std::uint64_t>(f);
            // Section numbers past the last one name removed sections.
            for (int k = 0; k < 1 + pick(3); ++k) {
                b.start(static_cast<std::uint64_t>(1 + pick(sections + 1)), pick(4) * 30.0f, fn);
            }
            for (int k = 0; k < pick(3 * sections + 1); ++k) {
                const auto from = static_cast<std::uint64_t>(1 + pick(sections));
                // Often back to itself, the shape of a run that never ends.
                const auto to = chance(30) ? from : static_cast<std::uint64_t>(pick(sections + 2));
                b.transition(from, to, pick(5) * 25.0f, fn);
            }
        }
        b.a.current_form = fid(static_cast<std::uint64_t>(1 + pick(forms)));
        const int placed = pick(4);
        for (int k = 0; k < placed; ++k) {
            b.a.timeline.ids =
                b.a.timeline.ids.push_back(sid(static_cast<std::uint64_t>(1 + pick(sections))));
        }
        return b.a;
    }
};

// Growth of one case past this means generation never ends.
constexpr std::size_t item_cap = 200000;
constexpr int call_cap = 20000;

// "" when one far call repeated and calls of random sizes give one state.
std::string check_case(std::uint32_t seed)
{
    arrangement_maker m{seed};
    const arrangement a = m.random_arrangement();
    const timeline_generation_options options{m.chance(50), m.chance(50), m.chance(50)};
    const double far = m.real(1.0, 100.0);
    const auto start = initial_timeline(util::random_engine{seed}, a);
    const auto fail = [&](const std::string& what) {
        return "seed " + std::to_string(seed) + ": " + what;
    };

    auto whole = start;
    int calls = 0;
    while (stops_short(whole, far)) {
        whole = expand_timeline(a, std::move(whole), seconds{far}, options);
        if (++calls > call_cap || whole.items.size() > item_cap) {
            return fail("far calls never reach the duration nor end");
        }
    }
    auto stepped = start;
    calls = 0;
    while (stops_short(stepped, far)) {
        const double end = stepped.items.empty() ? 0.0 : stepped.items.back().end.count();
        double d = far;
        switch (m.pick(5)) {
        case 0:
            d = end;
            break;
        case 1:
            d = end + m.real(0.0, 0.002);
            break;
        case 2:
            d = end + m.real(0.0, far / 4);
            break;
        case 3:
            d = m.real(0.0, far);
            break;
        default:
            break;
        }
        stepped = expand_timeline(a, std::move(stepped), seconds{std::min(d, far)}, options);
        if (++calls > call_cap || stepped.items.size() > item_cap) {
            return fail("stepped calls never reach the duration nor end, " +
                        std::to_string(stepped.items.size()) + " items");
        }
    }
    if (!(stepped == whole)) {
        return fail("stepped calls give " + std::to_string(stepped.items.size()) + " items, done " +
                    std::to_string(stepped.done) + "; far calls " +
                    std::to_string(whole.items.size()) + ", done " + std::to_string(whole.done));
    }
    if (trailing_tiny(whole) > max_consecutive_empty_sections) {
        return fail("a run of " + std::to_string(trailing_tiny(whole)) + " tiny sections");
    }
    return {};
}

TEST(continued_expansion, calls_of_random_sizes_give_what_far_calls_give)
{
    int cases = 250;
    if (const char* n = std::getenv("OSR_CONTINUED_EXPANSION_CASES")) {
        cases = std::atoi(n);
    }
    quiet_log quiet;
    int failures = 0;
    for (int k = 1; k <= cases; ++k) {
        const auto failure = check_case(static_cast<std::uint32_t>(k));
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            if (++failures >= 10) {
                break;
            }
        }
    }
}

} // namespace
} // namespace osr::model
