#include "osr/model/editor/region_drags.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/region_edits.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

constexpr double bpm = 120.0;

TEST(lane_trims, the_remains_and_the_edges)
{
    // Two seconds at beat 0 with a fade-in of 1.5 s and a fade-out of 1 s.
    const lane one = lane_from({make_region(region_n(1), 0.0, 2.0, 1.5, 1.0)});
    const auto end_trimmed = trim_lane_region_end(one, 0, audio::beats_t{2.0}, bpm);
    ASSERT_EQ(end_trimmed.size(), 1u);
    EXPECT_EQ(end_trimmed[0].duration_raw, 1.0);
    EXPECT_EQ(end_trimmed[0].fade_in_duration, 1.0);
    EXPECT_EQ(end_trimmed[0].fade_out_duration, 0.0);

    struct
    {
        const char* name;
        bool start;
        double at;
        std::size_t size;
        double start_time;
        double length; // beats
    } cases[] = {
        {"end trim at the start removes", false, 0.0, 0, 0, 0},
        {"end trim 0.005 after the start removes", false, 0.005, 0, 0, 0},
        {"end trim 0.02 after the start keeps 0.02", false, 0.02, 1, 0.0, 0.02},
        {"end trim at the end keeps all", false, 4.0, 1, 0.0, 4.0},
        {"start trim at the start keeps all", true, 0.0, 1, 0.0, 4.0},
        {"start trim at the end removes", true, 4.0, 0, 0, 0},
        {"start trim 0.005 before the end removes", true, 3.995, 0, 0, 0},
        {"start trim half-way", true, 2.0, 1, 2.0, 2.0},
    };
    for (const auto& c : cases) {
        const auto l = c.start ? trim_lane_region_start(one, 0, audio::beats_t{c.at}, bpm)
                               : trim_lane_region_end(one, 0, audio::beats_t{c.at}, bpm);
        ASSERT_EQ(l.size(), c.size) << c.name;
        if (c.size == 1) {
            EXPECT_NEAR(l[0].start_time, c.start_time, 1e-12) << c.name;
            EXPECT_NEAR(l[0].duration_raw * bpm / 60.0, c.length, 1e-12) << c.name;
        }
    }
    const auto started = trim_lane_region_start(one, 0, audio::beats_t{2.0}, bpm);
    EXPECT_EQ(started[0].buffer_start, 1.0);
    EXPECT_EQ(started[0].fade_in_duration, 1.0);
    EXPECT_EQ(started[0].fade_out_duration, 0.0);
}

TEST(lane_trims, an_end_trim_shortens_audio_that_runs_under_the_next_region)
{
    // Raw 4 s at beat 0, the next region at beat 4: trimmed at beat 2 the
    // region keeps 1 s, not the 3 s a length measured to the next start leaves.
    const lane l =
        lane_from({make_region(region_n(1), 0.0, 4.0), make_region(region_n(2), 4.0, 1.0)});
    const auto trimmed = trim_lane_region_end(l, 0, audio::beats_t{2.0}, bpm);
    EXPECT_EQ(trimmed[0].duration_raw, 1.0);
    EXPECT_EQ(trimmed[1], l[1]);
}

// X twice in a row (4 beats at 120 bpm each). On track 0 of X: B at beat 0.1
// ending at 0.605, and A at beat 3 whose 2 beats run 1 beat into the next
// item. At 2.3 s both sound: A as the tail of item 0, B in item 1.
struct trim_fixture : edit_fixture
{
    trim_fixture()
    {
        arrangement_builder b;
        b.add_tracks(2)
            .add_section(x, 4.0)
            .add_region(x, t0, region_n(1), 0.1, 0.505 / 2.0)
            .add_region(x, t0, region_n(2), 3.0, 1.0)
            .timeline({x, x});
        a = b.a;
        refresh();
    }
};

TEST(trim_regions_at, a_trim_that_removes_a_region_leaves_the_next_pick_of_its_lane_right)
{
    trim_fixture f;
    const cursor at{tracks_of({f.t0}), f.p(1, 0.6), 0};
    const auto a = trim_regions_at(f.a, f.e, at, trim_lane_region_start);
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 1u); // B had 0.005 beats left and went
    EXPECT_EQ(l[0].id, region_n(2));
    EXPECT_NEAR(l[0].start_time, 4.6, 1e-9);
    EXPECT_NEAR(l[0].duration_raw, 0.2, 1e-9);
    EXPECT_NEAR(l[0].buffer_start, 0.8, 1e-9);

    // Both regions cut at the end instead.
    const auto ends = lane_of(trim_regions_at(f.a, f.e, at, trim_lane_region_end), f.x, f.t0);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_NEAR(ends[0].duration_raw, 0.25, 1e-9);
    EXPECT_NEAR(ends[1].duration_raw, 0.8, 1e-9);
}

TEST(trim_regions_at, what_changes_nothing)
{
    trim_fixture f;
    // Tracks the order lacks, and times over no region.
    EXPECT_EQ(trim_regions_at(f.a, f.e, cursor{tracks_of({track_n(9)}), f.p(1, 0.6), 0},
                              trim_lane_region_end),
              f.a);
    EXPECT_EQ(
        trim_regions_at(f.a, f.e, cursor{tracks_of({f.t0}), f.p(0, 2), 0}, trim_lane_region_end),
        f.a);
    // A cursor past the timeline trims at 0 s, where nothing sounds.
    EXPECT_EQ(trim_regions_at(f.a, f.e, cursor{tracks_of({f.t0}), time_pos{f.x, 9, {}}, 0},
                              trim_lane_region_end),
              f.a);
}

TEST(trims, through_the_reducer)
{
    edit_fixture f;
    const auto cache = test_cache();
    // A time selection over beats 1.5 to 3 of item 1 (Y, 60 bpm) on track 1:
    // Y's region [1, 2) loses its part before 1.5.
    f.e.selection = time_selection{tracks_of({f.t1}), f.p(1, 1.5), f.p(1, 3), f.p(1, 1.5), 1};
    auto [a, e] = update(f.a, f.e, trim_region_start_to_selection{}, cache, fixed_time);
    EXPECT_EQ(lane_of(a, f.y, f.t1)[0].start_time, 1.5);
    EXPECT_EQ(e, f.e);
    std::tie(a, e) = update(f.a, f.e, trim_region_end_to_selection{}, cache, fixed_time);
    EXPECT_EQ(a, f.a) << "its end lies before the selection's end";
    f.e.selection = time_selection{tracks_of({f.t1}), f.p(1, 1.25), f.p(1, 1.75), f.p(1, 1), 1};
    std::tie(a, e) = update(f.a, f.e, trim_region_to_selection{}, cache, fixed_time);
    const auto l = lane_of(a, f.y, f.t1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].start_time, 1.25);
    EXPECT_DOUBLE_EQ(l[0].duration_raw, 0.5);
    // A region selection or a cursor change nothing for the two-sided trim.
    f.e.selection = cursor{tracks_of({f.t1}), f.p(1, 1.5), 1};
    EXPECT_EQ(update(f.a, f.e, trim_region_to_selection{}, cache, fixed_time), std::pair(f.a, f.e));
    f.e.selection = picks({pick_of(f.a, f.items(), 1, 1, 0)});
    EXPECT_EQ(update(f.a, f.e, trim_region_start_to_selection{}, cache, fixed_time),
              std::pair(f.a, f.e));
}

// One region on track 0 of X: at beat 1 (0.5 s), 1 s long, 0.5 s into its
// audio (file 1, 4 s decoded), fades of 0.25 s each.
struct drag_fixture : edit_fixture
{
    audio_cache cache = test_cache();

    drag_fixture()
    {
        auto r = make_region(rx, 1.0, 1.0, 0.25, 0.25);
        r.buffer_start = 0.5;
        r.audio_id = audio_n(1);
        a.sections = a.sections.update(x, [&](section s) {
            s.regions = s.regions.set(t0, lane_from({r}));
            return s;
        });
        refresh();
    }

    selection sel() const { return picks({pick_of(a, items(), 0, 0, 0)}); }
    region after_start(double by, bool no_snap = true)
    {
        const auto [na, ne] = drag_region_start(
            a, e, drag_region_start_action{seconds{1}, seconds{1 + by}, no_snap, sel()});
        last = ne;
        return lane_of(na, x, t0).at(0);
    }
    region after_end(double by, bool no_snap = true, const audio_cache* with = nullptr)
    {
        const auto [na, ne] = drag_region_end(
            a, e, drag_region_end_action{seconds{1}, seconds{1 + by}, no_snap, sel()},
            with != nullptr ? *with : cache);
        last = ne;
        return lane_of(na, x, t0).at(0);
    }
    editor last;
};

TEST(region_drags, start_drags_follow_the_audio)
{
    drag_fixture f;
    // Earlier by 2 s: only 0.5 s of audio lie before it, one beat.
    auto r = f.after_start(-2.0);
    EXPECT_EQ(r.start_time, 0.0);
    EXPECT_EQ(r.buffer_start, 0.0);
    EXPECT_EQ(r.duration_raw, 1.5);
    EXPECT_EQ(r.id, f.rx);
    EXPECT_FALSE(f.last.view.last_snap.has_value());
    EXPECT_EQ(std::get<region_selection>(f.last.selection).regions.begin()->region_id, f.rx);
    // Far to the right: 0.01 beats remain, the end stays.
    r = f.after_start(5.0);
    EXPECT_NEAR(r.duration_raw, 0.005, 1e-12);
    EXPECT_NEAR(r.start_time + r.duration_raw * 2.0, 3.0, 1e-12);
    EXPECT_LE(r.fade_in_duration + r.fade_out_duration, r.duration_raw + 1e-12);
    // Snapped to the grid of one beat: 0.5 s + 0.3 s goes to 1 s.
    f.e.view.grid_division = grid{4, {0, 0}};
    r = f.after_start(0.3, false);
    EXPECT_EQ(r.start_time, 2.0);
    ASSERT_TRUE(f.last.view.last_snap.has_value());
    EXPECT_EQ(*f.last.view.last_snap, f.p(0, 2));
}

// The selection after a start drag holds each dragged region as it now
// lies, over tracks and items; a region picked in both showings of its
// section is dragged once and stays picked once, in the later showing.
TEST(region_drags, a_start_drag_selects_the_regions_where_they_now_lie)
{
    edit_fixture f;
    const auto rx_first = pick_of(f.a, f.items(), 0, 0, 0);
    const auto ry_in_y = pick_of(f.a, f.items(), 1, 1, 0);
    const auto rx_again = pick_of(f.a, f.items(), 2, 0, 0);
    struct drag_case
    {
        const char* name;
        region_selection picked;
        std::vector<std::pair<std::size_t, std::int64_t>> now; // item, track
    };
    const drag_case cases[] = {
        {"two_tracks_two_items", picks({rx_first, ry_in_y}), {{0, 0}, {1, 1}}},
        {"one_region_in_two_items", picks({rx_first, rx_again}), {{2, 0}}},
        {"all", picks({rx_first, ry_in_y, rx_again}), {{2, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [a, e] = drag_region_start(
            f.a, f.e, drag_region_start_action{seconds{1}, seconds{1.25}, true, c.picked});
        std::vector<timeline_pick> expected;
        for (const auto& [item, track] : c.now) {
            expected.push_back(pick_of(a, e.timeline.items, item, track, 0));
            EXPECT_GT(expected.back().start.count(), 1.0);
        }
        EXPECT_EQ(std::get<region_selection>(e.selection), to_region_selection(expected));
        EXPECT_TRUE(lanes_are_sound(a));
    }
}

// Drags one after another reuse the buffers the thread keeps: a large drag,
// a small one and the large one again give what each gives first.
TEST(region_drags, drags_in_turn_give_what_each_gives_alone)
{
    edit_fixture f;
    const auto all = picks({pick_of(f.a, f.items(), 0, 0, 0), pick_of(f.a, f.items(), 1, 1, 0),
                            pick_of(f.a, f.items(), 2, 0, 0)});
    const auto one = picks({pick_of(f.a, f.items(), 1, 1, 0)});
    const auto start = [&](const region_selection& s) {
        return drag_region_start(
            f.a, f.e, drag_region_start_action{seconds{1}, seconds{1.25}, true, s});
    };
    const auto end = [&](const region_selection& s) {
        return drag_region_end(f.a, f.e,
                               drag_region_end_action{seconds{1}, seconds{1.25}, true, s},
                               test_cache());
    };
    const auto start_all = start(all);
    const auto end_all = end(all);
    const auto start_one = start(one);
    const auto end_one = end(one);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(start(one), start_one);
        EXPECT_EQ(end(all), end_all);
        EXPECT_EQ(start(all), start_all);
        EXPECT_EQ(end(one), end_one);
    }
}

TEST(region_drags, end_drags_stay_within_the_audio)
{
    drag_fixture f;
    EXPECT_EQ(f.after_end(0.5).duration_raw, 1.5);
    // Past the end of the audio: 4 s decoded minus 0.5 s offset.
    EXPECT_EQ(f.after_end(10.0).duration_raw, 3.5);
    // Before the region's start: 0.01 beats.
    EXPECT_NEAR(f.after_end(-3.0).duration_raw, 0.005, 1e-12);
    // The fade-out is clamped first.
    const auto short_end = f.after_end(-0.8);
    EXPECT_NEAR(short_end.duration_raw, 0.2, 1e-12);
    EXPECT_NEAR(short_end.fade_out_duration, 0.2, 1e-12);
    EXPECT_EQ(short_end.fade_in_duration, 0.0);
    // Audio not decoded: the length stays, the region and selection come back.
    audio_cache loading;
    loading.entries = loading.entries.set(audio_n(1), {"/audio/kick.wav", audio_data_loading{}});
    const auto kept = f.after_end(0.5, true, &loading);
    EXPECT_EQ(kept, lane_of(f.a, f.x, f.t0)[0]);
    EXPECT_EQ(std::get<region_selection>(f.last.selection).regions.size(), 1u);
}

TEST(region_drags, an_end_drag_over_two_sections_keeps_each_in_its_lane)
{
    drag_fixture f;
    f.a.sections = f.a.sections.update(f.y, [&](section s) {
        s.regions = s.regions.update(f.t0, [&](const lane&) {
            auto r = make_region(region_n(8), 1.0, 0.5);
            r.audio_id = audio_n(2);
            return lane_from({r});
        });
        return s;
    });
    f.refresh();
    const selection both =
        picks({pick_of(f.a, f.items(), 0, 0, 0), pick_of(f.a, f.items(), 1, 0, 0)});
    const auto [a, e] = drag_region_end(
        f.a, f.e, drag_region_end_action{seconds{1}, seconds{1.25}, true, both}, f.cache);
    EXPECT_EQ(lane_of(a, f.x, f.t0).at(0).duration_raw, 1.25);
    EXPECT_EQ(lane_of(a, f.y, f.t0).at(0).duration_raw, 0.75);
    EXPECT_EQ(std::get<region_selection>(e.selection).regions.size(), 2u);
}

TEST(region_drags, other_selections_change_nothing)
{
    drag_fixture f;
    f.e.view.last_snap = f.p(0, 1);
    for (const selection& s :
         {selection{cursor{}},
          selection{time_selection{tracks_of({f.t0}), f.p(0, 0), f.p(0, 4), {}, 0}}}) {
        EXPECT_EQ(drag_region_start(f.a, f.e, {seconds{1}, seconds{2}, true, s}),
                  std::pair(f.a, f.e));
        EXPECT_EQ(drag_region_end(f.a, f.e, {seconds{1}, seconds{2}, true, s}, f.cache),
                  std::pair(f.a, f.e));
    }
}

} // namespace
} // namespace osr::model
