/*
 * Checks how a time or a dragged selection is drawn to grid lines and to the edges of sections and
 * regions. A grid stands for a step in beats; snap_to_grid rounds to that step within one item,
 * snap_objects finds the nearest edge on the given tracks, and snap takes the nearer of the two.
 * snap_selection does this for a selection moved by an offset and a number of tracks, and returns
 * the corrected offset together with what it snapped to. A result without a target means that
 * nothing attracted and the time is unchanged.
 */
#include "osr/model/timeline/snap.hpp"

#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/timeline/queries.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace testing;

// The step is beat_unit / div, times the ratio in the inner pair: in 4/4, div 8 with {2, 3} gives
// 4 / 8 * 2 / 3 of a beat. In 6/8, div 8 gives one whole beat, since the beat is an eighth there.
// {0, 0} leaves the step unscaled.
TEST(timeline_grid_step, editor_grids_in_beats)
{
    const signature four{4, 4};
    const signature six_eight{6, 8};
    struct
    {
        signature sig;
        grid g;
        double beats;
    } cases[] = {
        {four, {1, {0, 0}}, 4.0},
        {four, {4, {0, 0}}, 1.0},
        {four, {8, {0, 0}}, 0.5},
        {four, {8, {2, 3}}, 0.5 * (2.0 / 3.0)},
        {six_eight, {8, {0, 0}}, 1.0},
        {four, {5, {0, 0}}, 1.0},
        {four, {6, {0, 0}}, 1.0},
        {four, {7, {0, 0}}, 0.5},
        {four, {100, {0, 0}}, 4.0 / 64},
        {four, {4, {3, 2}}, 1.5},
        {four, {8, {2, 1}}, 1.0},
        {four, {2, {2, 1}}, 4.0},
        {four, {0, {0, 0}}, 0.0},
        {four, {-3, {0, 0}}, 0.0},
        {{0, 4}, {4, {0, 0}}, 0.0},
        {{4, 0}, {4, {0, 0}}, 0.0},
        {four, {1 << 30, {0, 0}}, 4.0 / 64},
    };
    // Together the two calls bring div to a power of two: 5 and 6 become 4, 7 becomes 8, and 100
    // and 1 << 30 stop at 64. A div of zero or less, or a zero in the signature, ends as step 0
    // instead of a division by zero.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(grid_to_beats(c.sig, normalize_grid(c.sig, c.g)), c.beats)
            << c.sig.beats_per_bar << "/" << c.sig.beat_unit << " div " << c.g.div;
    }
}

// Section 1 (0-10 s, 20 beats), section 2 (10-14 s) with regions on track 1
// at beat 1.25 (0.5 s) and beat 7 (1 s, sounding until 14.5 s), and section
// 3 (14-18 s); all at 120 bpm in 4/4.
struct snapping : ::testing::Test
{
    arrangement_builder b;
    timeline_state state;
    const grid quarter{4, {0, 0}};
    // A div of 0 gives a step of 0, which stands for having no grid lines.
    const grid none{0, {0, 0}};
    const track_set track1 = track_set{}.insert(tid(1));

    snapping()
    {
        b.add_section(1, 20);
        b.add_section(2, 8, {{1, make_lane({make_region(1, 1.25, 0.5), make_region(2, 7, 1)})}});
        b.add_section(3, 8);
        state = initial_timeline(util::random_engine{}, b, ids_of({1, 2, 3}));
    }
};

TEST_F(snapping, an_empty_timeline_snaps_nothing)
{
    // Without items there is no section to measure beats in, so the time comes back as it was
    // instead of going to 0.
    const auto empty = initial_timeline(util::random_engine{}, b, {});
    EXPECT_EQ(snap(quarter, empty, track1, seconds{3.3}), (snap_result{seconds{3.3}, {}}));
    EXPECT_EQ(snap_to_grid(empty, quarter, seconds{3.3}, std::nullopt),
              (snap_result{seconds{3.3}, {}}));
    EXPECT_FALSE(snap_objects(empty, track1, seconds{3.3}).has_target());
}

TEST_F(snapping, grid_lines_round_half_away_from_zero)
{
    struct
    {
        double t;
        double snapped;
        double beats;
    } cases[] = {{10.26, 10.5, 1}, {10.24, 10.0, 0}, {10.25, 10.5, 1}, {20.26, 20.5, 13}};
    // Beats count from the start of the item: 10.26 s is beat 0.52 of section 2 and goes to beat
    // 1, 10.24 s is beat 0.48 and goes to 0, and 10.25 s is exactly 0.5 and goes up. 20.26 s lies
    // past the end at 18 s and is measured in section 3: beat 12.52 goes to 13, which is 20.5 s.
    for (const auto& c : cases) {
        const auto r = snap_to_grid(state, quarter, seconds{c.t}, std::nullopt);
        EXPECT_DOUBLE_EQ(r.time.count(), c.snapped) << c.t;
        const auto& line = std::get<grid_snap>(r.target);
        EXPECT_EQ(line.beats.count(), c.beats) << c.t;
    }
    EXPECT_EQ(
        std::get<grid_snap>(snap_to_grid(state, quarter, seconds{20.26}, {}).target).section_id,
        sid(3));
}

TEST_F(snapping, a_given_index_measures_in_that_item)
{
    // Index 1 forces section 2, which starts at 10 s. 1.0 s is 9 s or 18 beats before that,
    // already on a line, so the time does not move.
    const auto r = snap_to_grid(state, quarter, seconds{1.0}, 1);
    EXPECT_EQ(r.time.count(), 1.0);
    EXPECT_EQ(r.target, (snap_target{grid_snap{sid(2), audio::beats_t{-18}}}));
    // Index 3 is one past the last of the three items. FAIL catches the case where no exception
    // comes at all.
    try {
        snap_to_grid(state, quarter, seconds{1.0}, 3);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "index out of timeline");
    }
}

TEST_F(snapping, object_edges)
{
    // Without tracks only section edges count.
    EXPECT_EQ(snap_objects(state, {}, seconds{10.6}),
              (snap_result{seconds{10.0}, section_edge_snap{sid(2), snap_edge::begin}}));
    // Region 1 starts at 10 + 1.25 / 2 = 10.625 s and ends 0.5 s later at 11.125 s. 10.6 is 0.025
    // from its start; 11.0 is 0.125 from its end but 0.375 from its start.
    EXPECT_EQ(snap_objects(state, track1, seconds{10.6}),
              (snap_result{seconds{10.625}, region_edge_snap{rid(1), snap_edge::begin}}));
    EXPECT_EQ(snap_objects(state, track1, seconds{11.0}),
              (snap_result{seconds{11.125}, region_edge_snap{rid(1), snap_edge::end}}));
    // Section 2 ends and section 3 begins at the same 14.0 s. The target names the section that
    // holds the time: 13.9 s gives the end of section 2, 17.9 s further down the beginning of
    // section 3.
    EXPECT_EQ(snap_objects(state, {}, seconds{13.9}),
              (snap_result{seconds{14.0}, section_edge_snap{sid(2), snap_edge::end}}));
    // The first start attracts, the last end does not.
    EXPECT_EQ(snap_objects(state, {}, seconds{0.1}),
              (snap_result{seconds{0.0}, section_edge_snap{sid(1), snap_edge::begin}}));
    EXPECT_EQ(snap_objects(state, {}, seconds{17.9}),
              (snap_result{seconds{14.0}, section_edge_snap{sid(3), snap_edge::begin}}));
    EXPECT_FALSE(snap_objects(state, {}, seconds{18.5}).has_target());
}

TEST_F(snapping, tails_of_earlier_sections_attract)
{
    // 14.45 s lies in section 3, yet region 2 of section 2 sounds until 14.5 s. Its end is 0.05
    // away, the section edge at 14.0 s is 0.45 away.
    const auto r = snap_objects(state, track1, seconds{14.45});
    EXPECT_DOUBLE_EQ(r.time.count(), 14.5);
    EXPECT_EQ(r.target, (snap_target{region_edge_snap{rid(2), snap_edge::end}}));
}

// A lane without regions (one a drag cut its regions out of) offers no edge:
// its track snaps as though it were not selected.
TEST_F(snapping, empty_lanes_of_the_tracks_offer_nothing)
{
    // Same sections and regions as in the fixture, with an added empty lane on track 2, so results
    // can be compared one to one with the fixture's state.
    arrangement_builder with_empty;
    with_empty.add_section(1, 20, {{2, make_lane({})}});
    with_empty.add_section(
        2, 8,
        {{1, make_lane({make_region(1, 1.25, 0.5), make_region(2, 7, 1)})}, {2, make_lane({})}});
    with_empty.add_section(3, 8, {{2, make_lane({})}});
    const auto s = initial_timeline(util::random_engine{}, with_empty, ids_of({1, 2, 3}));
    const auto both = track1.insert(tid(2));
    const auto track2 = track_set{}.insert(tid(2));
    // The times cover both region edges, section edges, a tail and a time past the end.
    for (const double t : {0.1, 10.6, 11.0, 13.9, 14.45, 17.9, 18.5}) {
        EXPECT_EQ(snap_objects(s, both, seconds{t}), snap_objects(state, track1, seconds{t})) << t;
        EXPECT_EQ(snap_objects(s, track2, seconds{t}), snap_objects(state, {}, seconds{t})) << t;
    }
}

TEST_F(snapping, the_nearer_of_grid_and_objects)
{
    // The grid line at 10.5 s is 0.1 away and the region start at 10.625 s is 0.025 away, so the
    // region wins. Without tracks the rival is the section edge at 10.0 s, 0.6 away, and the line
    // wins.
    EXPECT_EQ(snap(quarter, state, track1, seconds{10.6}).target,
              (snap_target{region_edge_snap{rid(1), snap_edge::begin}}));
    EXPECT_EQ(snap(quarter, state, {}, seconds{10.6}).target,
              (snap_target{grid_snap{sid(2), audio::beats_t{1}}}));
    // Equally far: the grid line wins.
    EXPECT_EQ(snap(quarter, state, track1, seconds{10.5625}).target,
              (snap_target{grid_snap{sid(2), audio::beats_t{1}}}));
    // The last argument turns snapping off: the time comes back unchanged and without a target,
    // though an edge is near.
    EXPECT_EQ(snap(quarter, state, track1, seconds{10.6}, true), (snap_result{seconds{10.6}, {}}));
}

TEST_F(snapping, without_a_grid_objects_attract_within_a_step)
{
    // With no grid the reach of objects is limited: an edge 0.3 s away attracts, while 5.0 s,
    // which is 5 s from the edges at 0 and 10 s, stays where it is.
    EXPECT_EQ(snap(none, state, {}, seconds{10.3}),
              (snap_result{seconds{10.0}, section_edge_snap{sid(2), snap_edge::begin}}));
    EXPECT_EQ(snap(none, state, {}, seconds{5.0}), (snap_result{seconds{5.0}, {}}));
}

} // namespace
} // namespace osr::model

namespace osr::model {
namespace {

using namespace testing;

struct snapping_selections : snapping
{
    // Enters the sections in the arrangement's own timeline and rebuilds the state from those ids,
    // so that the arrangement and the state passed to snap_selection list the same three items.
    snapping_selections()
    {
        b.timeline({1, 2, 3});
        state = initial_timeline(util::random_engine{}, b, b.a.timeline.ids);
    }

    // Gives a time selection on one track. The bounds are turned into positions through the
    // state's items, so the state must be built first.
    selection range_on(std::uint64_t track, double from, double to) const
    {
        return time_selection{track_set{}.insert(tid(track)),
                              time_pos::from_seconds(state.items, seconds{from}),
                              time_pos::from_seconds(state.items, seconds{to}),
                              {},
                              0};
    }

    // Returns the offset to use in place of the given one, and what was snapped to. track_offset
    // counts steps in the track order, so -1 takes track 2 to track 1.
    std::pair<seconds, snap_result> drag(const selection& sel, double offset,
                                         std::int64_t track_offset) const
    {
        return snap_selection(b.a, quarter, state, sel, seconds{offset}, track_offset);
    }
};

TEST_F(snapping_selections, the_start_or_the_end_snaps_whichever_is_nearer)
{
    // 9.0-9.4 s on track 2, dragged onto track 1 next to its region at
    // 10.625-11.125 s.
    const auto sel = range_on(2, 9.0, 9.4);
    // The start lands at 10.65 s, 0.025 past the region's start; the end lands at 11.05 s, 0.075
    // before its end. The start is nearer, and 10.625 - 9.0 gives 1.625.
    const auto [by_start, start_snap] = drag(sel, 1.65, -1);
    EXPECT_DOUBLE_EQ(by_start.count(), 1.625);
    EXPECT_EQ(start_snap.target, (snap_target{region_edge_snap{rid(1), snap_edge::begin}}));

    // Now the start at 10.7 s is 0.075 off and the end at 11.1 s is 0.025 off, so the end decides:
    // 11.125 - 9.4 gives 1.725.
    const auto [by_end, end_snap] = drag(sel, 1.7, -1);
    EXPECT_DOUBLE_EQ(by_end.count(), 1.725);
    EXPECT_EQ(end_snap.target, (snap_target{region_edge_snap{rid(1), snap_edge::end}}));

    // On its own track there are no regions: the grid.
    const auto [on_grid, grid_target] = drag(sel, 1.65, 0);
    // The start goes from 10.65 s to the line at 10.5 s, although the end at 11.05 s lies nearer
    // to the line at 11.0 s: here the grid pulls the start, not the end.
    EXPECT_DOUBLE_EQ(on_grid.count(), 1.5);
    EXPECT_TRUE(std::holds_alternative<grid_snap>(grid_target.target));

    // Moved past the track order: only section edges and the grid remain.
    EXPECT_DOUBLE_EQ(drag(sel, 1.65, -2).first.count(), 1.5);

    // With snapping off, the time in the result is the offset itself, 1.65, and not a position on
    // the timeline.
    EXPECT_EQ(snap_selection(b.a, quarter, state, sel, seconds{1.65}, -1, true),
              (std::pair{seconds{1.65}, snap_result{seconds{1.65}, {}}}));
}

TEST_F(snapping_selections, an_end_past_the_timeline_snaps_by_the_start_only)
{
    // The end would land at 18.1 s, past the end at 18 s. The start at 17.7 s goes to the line at
    // 17.5 s, which gives 8.5.
    const auto [offset, result] = drag(range_on(2, 9.0, 9.4), 8.7, -1);
    EXPECT_DOUBLE_EQ(offset.count(), 8.5);
    EXPECT_TRUE(std::holds_alternative<grid_snap>(result.target));
}

TEST_F(snapping_selections, dragged_regions_do_not_snap_to_themselves)
{
    const auto pick = pick_timeline(b.a, state.items, 1, 0, 0);
    ASSERT_EQ(pick.region_id, rid(1));
    const selection sel = region_selection{pick_table{}.insert(pick)};
    // The region's own start at 10.625 s would be just 0.01 away and hold it in place. With the
    // region left out, 10.635 s goes to the line at 10.5 s, which is 0.125 before where it began.
    const auto [offset, result] = drag(sel, 0.01, 0);
    EXPECT_NEAR(offset.count(), -0.125, 1e-12);
    EXPECT_EQ(result.target, (snap_target{grid_snap{sid(2), audio::beats_t{1}}}));

    // The cut removes region 1 from the arrangement and from the state alike, leaving region 2 in
    // the lane. The three items stay, so item indices keep their meaning.
    const auto [cut, cut_state] = cut_selection_for_snap(b.a, state, sel);
    EXPECT_EQ(cut.sections.at(sid(2)).regions.at(tid(1)).size(), 1u);
    EXPECT_EQ(cut_state.items.size(), 3u);
    EXPECT_EQ(cut_state.items[1].regions.at(tid(1)).size(), 1u);
}

TEST(snap_point, kept_only_with_a_target)
{
    arrangement_builder b;
    b.add_section(1, 8).timeline({1});
    const auto state = initial_timeline(util::random_engine{}, b, b.a.timeline.ids);
    EXPECT_FALSE(last_snap_of(state.items, snap_result{seconds{1.0}, {}}).has_value());
    // The position comes from the result's time, 1.0 s or beat 2 at 120 bpm, and not from the
    // beats in the target, which are zero here.
    EXPECT_EQ(last_snap_of(state.items, snap_result{seconds{1.0}, grid_snap{sid(1), {}}}),
              (time_pos{sid(1), 0, audio::beats_t{2.0}}));
}

} // namespace
} // namespace osr::model
