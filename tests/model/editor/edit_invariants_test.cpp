#include "osr/model/editor/edit_selection.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/model/timeline/snap.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace osr::model {
namespace {

using namespace test;

// Three sections (one at its own tempo) repeated on a six-item timeline, three
// tracks of non-overlapping regions.
arrangement random_arrangement(std::mt19937& rng)
{
    arrangement_builder b;
    b.add_tracks(3)
        .add_section(section_n(1), 8.0)
        .add_section(section_n(2), 6.0, 90.0)
        .add_section(section_n(3), 4.0)
        .timeline(
            {section_n(1), section_n(2), section_n(1), section_n(3), section_n(2), section_n(1)});
    std::uniform_real_distribution<double> gap(0.0, 1.5);
    std::uniform_real_distribution<double> length(0.1, 2.0); // beats
    std::uint64_t next_id = 1;
    for (std::uint64_t s = 1; s <= 3; ++s) {
        const double bpm = s == 2 ? 90.0 : 120.0;
        for (std::uint64_t t = 0; t < 3; ++t) {
            double at = gap(rng);
            while (at < 9.0) {
                const double beats = length(rng);
                b.add_region(section_n(s), track_n(t), region_n(next_id++), at, beats * 60.0 / bpm);
                at += beats + gap(rng);
            }
        }
    }
    return b.a;
}

::testing::AssertionResult picks_resolve(const arrangement& a, const selection& sel)
{
    const auto* r = std::get_if<region_selection>(&sel);
    if (r == nullptr) {
        return ::testing::AssertionSuccess();
    }
    for (const auto& p : r->regions) {
        const auto l = lane_of(a, p.section_id, p.track_id);
        if (p.region_index >= l.size() || l[p.region_index].id != p.region_id) {
            return ::testing::AssertionFailure() << "a selected pick does not resolve";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult placed_exist(const arrangement& a,
                                        const std::vector<timeline_pick>& placed)
{
    for (const auto& p : placed) {
        const auto l = lane_of(a, p.section_id, p.track_id);
        if (find_region_for_remove(l, p) == l.size()) {
            return ::testing::AssertionFailure() << "a placed pick names no region";
        }
    }
    return ::testing::AssertionSuccess();
}

struct run_result
{
    arrangement a;
    editor e;
};

// Runs `steps` random edits; every step checks the lanes and the picks.
run_result run(std::uint32_t seed, int steps)
{
    std::mt19937 rng(seed);
    arrangement a = random_arrangement(rng);
    editor e = edit_fixture::with_timeline(a);
    const double length = e.timeline.items.back().end.count();
    std::uniform_real_distribution<double> time(-1.0, length + 1.0);
    std::uniform_real_distribution<double> offset(-3.0, 3.0);
    std::uniform_int_distribution<int> track(0, 2);
    std::uniform_int_distribution<int> op(0, 7);

    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
        const arrangement before_a = a;
        const editor before_e = e;
        const double t0 = std::max(0.0, time(rng));
        const double t1 = t0 + std::abs(offset(rng));
        const auto& items = e.timeline.items;
        const auto tracks = tracks_of({track_n(track(rng)), track_n(track(rng))});
        const time_selection ts{tracks, time_pos::from_seconds(items, seconds{t0}),
                                time_pos::from_seconds(items, seconds{t1}),
                                time_pos::from_seconds(items, seconds{t0}), 0};
        switch (op(rng)) {
        case 0:
            a = delete_time(std::move(a), e, tracks, seconds{t0}, seconds{t1});
            break;
        case 1: {
            const bool copy = rng() % 2 == 0;
            auto [material, source] = copy ? copy_time(std::move(a), e.timeline, ts)
                                           : cut_time(std::move(a), e.timeline, ts);
            auto [placed_a, placed] =
                place_regions(std::move(source), e, material.regions, material.picks, e.timeline,
                              seconds{offset(rng)}, track(rng) - 1);
            a = std::move(placed_a);
            // A later pick of the same call may have covered an earlier one;
            // callers keep what still resolves.
            const auto kept =
                fix_region_selection(a, e.timeline.items, to_region_selection(placed));
            EXPECT_TRUE(picks_resolve(a, kept));
            EXPECT_TRUE(placed_exist(a, to_pick_vector(kept)));
            break;
        }
        case 2:
        case 3: {
            pick_table picked;
            const std::int64_t on = track(rng);
            picked = expand_regions_selection(a, e.timeline, on, seconds{t0}, seconds{t1}, picked);
            e.view.grid_division = rng() % 2 == 0 ? grid{4, {0, 0}} : grid{0, {0, 0}};
            std::tie(a, e) = move_regions(std::move(a), std::move(e), region_selection{picked},
                                          seconds{t0}, seconds{t0 + offset(rng)}, on,
                                          on + track(rng) - 1, rng() % 2 == 0, rng() % 2 == 0);
            EXPECT_TRUE(picks_resolve(a, e.selection));
            break;
        }
        case 4:
            std::tie(a, e) = split_at(std::move(a), std::move(e), tracks, seconds{t0}, true);
            EXPECT_TRUE(picks_resolve(a, e.selection));
            break;
        case 5:
            e.selection = cursor{tracks_of({track_n(track(rng))}), ts.start, 0};
            std::tie(a, e) =
                update(std::move(a), std::move(e), select_all_regions_on_current_track{});
            std::tie(a, e) = update(std::move(a), std::move(e), delete_selection_action{});
            break;
        case 6:
            e.selection = ts;
            std::tie(a, e) =
                update(std::move(a), std::move(e),
                       move_selection_action{seconds{t0}, seconds{t0 + offset(rng)}, 0,
                                             track(rng) - 1, true, rng() % 2 == 0, ts});
            break;
        default: {
            // Every region picked in every item that shows it, moved a little.
            const auto all = update(a, e, select_all_regions_on_current_timeline{}).second;
            std::tie(a, e) = update(std::move(a), std::move(e),
                                    move_selection_action{seconds{0}, seconds{offset(rng) / 4}, 0,
                                                          0, true, rng() % 2 == 0, all.selection});
            EXPECT_TRUE(picks_resolve(a, e.selection));
            break;
        }
        }
        EXPECT_TRUE(lanes_are_sound(a));
        e = sync_editor(before_a, before_e, a, std::move(e));
        EXPECT_TRUE(picks_resolve(a, e.selection));
        // Tracks may be appended; keep the walk on the first three.
        while (a.track_order.size() > 3) {
            a.track_order = a.track_order.take(3);
        }
        e = sync_editor(before_a, before_e, a, std::move(e));
    }
    return {a, e};
}

TEST(edit_invariants, lanes_stay_sorted_and_free_of_overlaps)
{
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        run(seed, 40);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(edit_invariants, the_same_edits_replay_the_same_identifiers)
{
    for (std::uint32_t seed = 100; seed < 103; ++seed) {
        const auto first = run(seed, 30);
        const auto second = run(seed, 30);
        EXPECT_EQ(first.a, second.a) << seed;
        EXPECT_EQ(first.e, second.e) << seed;
    }
}

} // namespace
} // namespace osr::model

namespace osr::model {
namespace {

// snap_selection as stated: against the fully synchronised state of the cut.
std::pair<seconds, snap_result> reference_snap(const arrangement& a, const grid& g,
                                               const timeline_state& state, const selection& sel,
                                               seconds offset, std::int64_t track_offset)
{
    track_id_set tracks;
    const auto n = static_cast<std::int64_t>(a.track_order.size());
    for (const auto& p : std::get<region_selection>(sel).regions) {
        const auto at = static_cast<std::int64_t>(p.track_index) + track_offset;
        if (at >= 0 && at < n) {
            tracks = tracks.insert(a.track_order[static_cast<std::size_t>(at)]);
        }
    }
    const auto [start, end] = time_range(state.items, sel);
    const auto [cut, cut_state] = cut_selection_for_snap(a, state, sel);
    const seconds s = start + offset;
    const seconds e = end + offset;
    const auto first = snap(g, cut_state, tracks, s);
    const seconds ds = s - first.time;
    if (!cut_state.items.empty() && cut_state.items.back().end > e) {
        const auto o = snap_objects(cut_state, tracks, e);
        if (o.has_target() && std::abs((e - o.time).count()) < std::abs(ds.count())) {
            return {offset - (e - o.time), o};
        }
    }
    return {offset - ds, first};
}

TEST(edit_invariants, snapping_a_selection_matches_the_fully_synchronised_cut)
{
    std::mt19937 rng(7);
    const arrangement a = random_arrangement(rng);
    const editor e = edit_fixture::with_timeline(a);
    const double length = e.timeline.items.back().end.count();
    std::uniform_real_distribution<double> time(0.0, length);
    std::uniform_real_distribution<double> offset(-3.0, 3.0);
    for (int k = 0; k < 200; ++k) {
        const double t0 = time(rng);
        const std::int64_t track = static_cast<std::int64_t>(rng() % 3);
        const auto picked =
            expand_regions_selection(a, e.timeline, track, seconds{t0}, seconds{t0 + 2}, {});
        if (picked.empty()) {
            continue;
        }
        const selection sel = region_selection{picked};
        const seconds by{offset(rng)};
        const std::int64_t down = static_cast<std::int64_t>(rng() % 3) - 1;
        const grid g = k % 2 == 0 ? grid{4, {0, 0}} : grid{0, {0, 0}};
        EXPECT_EQ(snap_selection(a, g, e.timeline, sel, by, down),
                  reference_snap(a, g, e.timeline, sel, by, down))
            << k;
    }
}

} // namespace
} // namespace osr::model
