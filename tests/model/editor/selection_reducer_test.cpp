/*
 * Pins down how `update` turns a selection and an action into the next selection, given an
 * arrangement, its timeline state and a view. A test builds a small fixture, applies an action and
 * compares the outcome with positions made from the same fixture. Results are read with std::get,
 * which throws when the variant holds another alternative, so the wrong kind of selection fails
 * the test too. `line_fixture` serves the tests that need equal items in a row, `three_items`
 * those that need regions or two different sections.
 */
#include "osr/model/editor/selection_actions.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

// `count` items of one section, each `beats` long at 120 bpm, on `tracks` tracks.
struct line_fixture
{
    arrangement a;
    timeline_state state;
    view_state view;

    line_fixture(std::size_t count, double beats, std::uint64_t tracks)
    {
        arrangement_builder b;
        b.add_tracks(tracks).add_section(section_n(1), beats);
        // The items share one section id and differ only by index, so expected positions have to
        // name the item, as in `p(3, 0.0)`.
        for (std::size_t i = 0; i < count; ++i) {
            b.a.timeline.ids = b.a.timeline.ids.push_back(section_n(1));
        }
        a = b.a;
        // Derived from the finished arrangement; a test that changes the timeline afterwards needs
        // a new state, as in update_actions.
        state = state_for(a);
    }

    const timeline_items& items() const { return state.items; }
    time_pos p(std::size_t i, double beats) const { return pos(items(), i, beats); }
    uuid_for<track> t(std::size_t i) const { return a.track_order[i]; }

    // Uses the fixture's own view, so a test that depends on the zoom sets `view.pixels_per_s`
    // before calling this.
    selection apply(selection sel, selection_action act) const
    {
        return update(std::move(sel), std::move(act), a, state, view);
    }

    track_id_set tracks_at(std::initializer_list<std::size_t> indices) const
    {
        track_id_set s;
        for (auto i : indices) {
            s = s.insert(t(i));
        }
        return s;
    }

    // A time range with both snaps off.
    selection range(std::int64_t anchor_track, std::int64_t track, double from, double to,
                    selection old = {}, bool extend = false) const
    {
        // The action is applied to an empty cursor, so an earlier selection reaches the reducer
        // only through `old`.
        return apply(cursor{}, select_time_range_action{anchor_track, track, seconds{from}, true,
                                                        seconds{to}, true, std::move(old), extend});
    }
};

TEST(selection_reducer, cancel_gives_an_empty_cursor_from_any_selection)
{
    three_items f;
    const view_state view;
    const std::vector<selection> from{
        cursor{tracks_of({f.t0}), f.p(1, 2.0), 1},
        time_selection{tracks_of({f.t1}), f.p(0, 1.0), f.p(2, 1.0), f.p(0, 1.0), 1},
        picks({make_pick(1, 1, f.t1, f.y, f.ry, 1, 2)}),
    };
    for (const auto& s : from) {
        // The expected value has its own parentheses because the preprocessor would take the
        // commas inside the braces as separators of macro arguments.
        EXPECT_EQ(update(s, cancel_selection_action{}, f.a, f.state, view),
                  (selection{cursor{{}, time_pos{}, 0}}));
    }
}

TEST(selection_reducer, toggling_regions)
{
    three_items f;
    const view_state view;
    const auto px = make_pick(0, 0, f.t0, f.x, f.rx, 1, 2);
    const auto py = make_pick(1, 1, f.t1, f.y, f.ry, 1, 2);
    auto toggle = [&](selection s, const timeline_pick& p) {
        return update(std::move(s), select_toggle_region_action{p}, f.a, f.state, view);
    };
    // The last pick toggled off leaves an empty region selection, not a cursor.
    EXPECT_EQ(toggle(picks({px}), px), selection{region_selection{}});
    EXPECT_EQ(toggle(picks({px}), py), (selection{picks({px, py})}));
    EXPECT_EQ(toggle(cursor{}, py), selection{picks({py})});
    // Selecting replaces the picks, where toggling above adds to them.
    EXPECT_EQ(update(picks({px}), select_region_action{py}, f.a, f.state, view),
              selection{picks({py})});
}

TEST(selection_reducer, region_range_orders_its_bounds)
{
    three_items f;
    const view_state view;
    // Differs from the `cursor{}` the action is applied to, so getting the fallback can be told
    // from getting the old selection back.
    const selection fallback = cursor{tracks_of({f.t0}), f.p(2, 1.0), 0};
    auto range = [&](std::int64_t t0, std::int64_t t1, double s, double e, selection old) {
        return update(cursor{},
                      select_region_range_action{t0, t1, seconds{s}, seconds{e}, old, fallback},
                      f.a, f.state, view);
    };
    const auto forward = range(0, 1, 0.0, 5.0, cursor{});
    const auto backward = range(1, 0, 5.0, 0.0, cursor{});
    ASSERT_TRUE(std::holds_alternative<region_selection>(forward));
    EXPECT_EQ(std::get<region_selection>(forward).regions.size(), 2u);
    EXPECT_EQ(forward, backward);

    // Nothing found from a cursor: the fallback, exactly.
    EXPECT_EQ(range(0, 1, 7.5, 7.9, cursor{}), fallback);
    // The time covers both picks found above, but tracks 5 to 9 hold nothing, which is no error.
    EXPECT_EQ(range(5, 9, 0.0, 8.0, cursor{}), fallback);
    // Nothing new found from picks: still those picks.
    const selection old = picks({make_pick(1, 1, f.t1, f.y, f.ry, 1, 2)});
    EXPECT_EQ(range(0, 0, 7.5, 7.9, old), old);
    // The range reaches item 2, which repeats the section of item 0. Picks are keyed by region id
    // and item index together, so `rx` in item 2 is a pick of its own.
    const auto grown = std::get<region_selection>(range(0, 0, 6.0, 8.0, old));
    EXPECT_EQ(grown.regions.size(), 2u);
    EXPECT_NE(grown.regions.find({f.rx, 2}), nullptr);
}

// `length` is in seconds; times `pixels_per_s` it gives the width on screen.
struct width_case
{
    const char* name;
    double length;
    double pixels_per_s;
    bool is_range;
};

class time_range_width : public testing::TestWithParam<width_case>
{
};

TEST_P(time_range_width, short_or_narrow_ranges_are_cursors)
{
    const auto& c = GetParam();
    line_fixture f(3, 4.0, 2);
    f.view.pixels_per_s = c.pixels_per_s;
    // Anchored at the later bound and dragged back to 1 s, so the ordered start and end can be
    // told from the anchor, which stays at `1.0 + length`.
    const auto r = f.range(0, 0, 1.0 + c.length, 1.0);
    if (c.is_range) {
        const auto& ts = std::get<time_selection>(r);
        EXPECT_EQ(ts.start, at_seconds(f.items(), 1.0));
        EXPECT_EQ(ts.end, at_seconds(f.items(), 1.0 + c.length));
        EXPECT_EQ(ts.time_anchor, at_seconds(f.items(), 1.0 + c.length));
    } else {
        // 1 s is here both the earlier bound and the moving end.
        EXPECT_EQ(std::get<cursor>(r).time, at_seconds(f.items(), 1.0));
    }
}

// The widths are 0.0005 * 320 = 0.16, 0.01 * 100 = 1 and 0.01 * 320 = 3.2 pixels. The last two
// cases share a length of 10 ms, so the zoom alone decides between cursor and range.
INSTANTIATE_TEST_SUITE_P(cases, time_range_width,
                         testing::Values(width_case{"half_ms", 0.0005, 320.0, false},
                                         width_case{"one_pixel", 0.01, 100.0, false},
                                         width_case{"three_pixels", 0.01, 320.0, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(selection_reducer, time_range_from_before_zero_starts_at_zero)
{
    line_fixture f(3, 4.0, 2);
    const auto ts = std::get<time_selection>(f.range(0, 0, -1.0, 1.0));
    // The start is clamped to the first item, while the expected anchor is made from the raw -1.0
    // s.
    EXPECT_EQ(ts.start, f.p(0, 0.0));
    EXPECT_EQ(ts.time_anchor, at_seconds(f.items(), -1.0));
}

TEST(selection_reducer, time_range_edges_at_section_boundaries)
{
    line_fixture f(5, 4.0, 1); // items of 2 s
    // 0.0009 beats before the end of item 2; ends exactly at the start of item 4.
    const double start = 6.0 - 0.0009 / 120.0 * 60.0;
    // The start works out to 5.99955 s, still inside item 2 by the clock, yet it moves on to item
    // 3. The end, 8 s, could be written as beat 0 of item 4 or beat 4 of item 3; the second is
    // expected, which keeps the range out of item 4.
    const auto ts = std::get<time_selection>(f.range(0, 0, start, 8.0));
    EXPECT_EQ(ts.start, f.p(3, 0.0));
    EXPECT_EQ(ts.end, f.p(3, 4.0));
    // 0.002 beats before the end stays in item 2.
    const auto kept = std::get<time_selection>(f.range(0, 0, 6.0 - 0.002 / 2.0, 7.0));
    EXPECT_EQ(kept.start.index, 2u);
}

TEST(selection_reducer, time_range_tracks_are_clipped_to_the_order)
{
    line_fixture f(2, 4.0, 5);
    // Dragged from track 3 back to track 1: the set takes in both ends and the anchor keeps the
    // index where the drag began.
    const auto a = std::get<time_selection>(f.range(3, 1, 0.5, 1.5));
    EXPECT_EQ(a.tracks, f.tracks_at({1, 2, 3}));
    EXPECT_EQ(a.track_anchor, 3);
    const auto b = std::get<time_selection>(f.range(-2, 0, 0.5, 1.5));
    EXPECT_EQ(b.tracks, f.tracks_at({0}));
    // The set is clipped but the anchor is not, so code that reads `track_anchor` has to expect an
    // index outside the order.
    EXPECT_EQ(b.track_anchor, -2);
    // Snapping with a track index outside the order looks at no track.
    const auto snapped = f.apply(
        cursor{},
        select_time_range_action{-3, 9, seconds{0.26}, false, seconds{1.24}, false, {}, false});
    // With a beat every 0.5 s, 0.26 is nearer to 0.5 than to 0, and 1.24 is nearer to 1.0 than to
    // 1.5.
    const auto& s = std::get<time_selection>(snapped);
    EXPECT_EQ(s.start, at_seconds(f.items(), 0.5));
    EXPECT_EQ(s.end, at_seconds(f.items(), 1.0));
    EXPECT_EQ(s.tracks, f.tracks_at({0, 1, 2, 3, 4}));
}

TEST(selection_reducer, extended_time_range_anchors_at_the_far_side)
{
    line_fixture f(5, 4.0, 5);
    const auto s = at_seconds(f.items(), 2.0);
    const auto e = at_seconds(f.items(), 6.0);
    const selection old = time_selection{f.tracks_at({1, 2}), s, e, s, 1};
    // `from` equals `to`, so the length of the result comes from `old`. The point at 7 s lies
    // beyond the old end and track 3 beyond the old tracks; the opposite edges, 2 s and track 1,
    // stay and serve as anchors.
    const auto ts = std::get<time_selection>(f.range(3, 3, 7.0, 7.0, old, true));
    EXPECT_EQ(ts.start, at_seconds(f.items(), 2.0));
    EXPECT_EQ(ts.end, at_seconds(f.items(), 7.0));
    EXPECT_EQ(ts.time_anchor, at_seconds(f.items(), 2.0));
    EXPECT_EQ(ts.tracks, f.tracks_at({1, 2, 3}));
    EXPECT_EQ(ts.track_anchor, 1);
}

TEST(selection_reducer, time_point_snaps_to_the_grid_unless_told_not_to)
{
    line_fixture f(2, 4.0, 3);
    const auto snapped =
        std::get<cursor>(f.apply(cursor{}, select_time_point_action{f.t(2), seconds{0.26}, false}));
    EXPECT_EQ(snapped.time, f.p(0, 1.0));
    EXPECT_EQ(snapped.tracks, f.tracks_at({2}));
    EXPECT_EQ(snapped.track_anchor, 2);
    // A track the order lacks is no error here: the time is still set and the anchor becomes -1.
    const auto free = std::get<cursor>(
        f.apply(cursor{}, select_time_point_action{track_n(9), seconds{0.26}, true}));
    EXPECT_EQ(free.time, at_seconds(f.items(), 0.26));
    EXPECT_EQ(free.track_anchor, -1);
}

TEST(selection_reducer, select_track_turns_picks_into_their_range)
{
    three_items f;
    const view_state view;
    // A beat lasts 0.5 s in item 0 but 1 s in item 1, so the range from beat 2 of the one to beat
    // 1 of the other is 2 s long.
    const selection wide = picks({make_pick(0, 0, f.t0, f.x, f.rx, 2.0, 4.0),   // 1-2 s
                                  make_pick(1, 1, f.t1, f.y, f.ry, 0.0, 1.0)}); // 2-3 s
    const auto ts =
        std::get<time_selection>(update(wide, select_track_action{1}, f.a, f.state, view));
    // The chosen track replaces the tracks of the picks; only their time range is kept.
    EXPECT_EQ(ts.tracks, tracks_of({f.t1}));
    EXPECT_EQ(ts.start, f.p(0, 2.0));
    EXPECT_EQ(ts.end, f.p(1, 1.0));
    EXPECT_EQ(ts.time_anchor, ts.start);
    EXPECT_EQ(ts.track_anchor, 1);

    // 0.001 beats is 0.5 ms here, too short for a range, so the result is a cursor at the pick's
    // start.
    const selection narrow = picks({make_pick(0, 0, f.t0, f.x, f.rx, 2.0, 2.001)});
    const auto c = std::get<cursor>(update(narrow, select_track_action{0}, f.a, f.state, view));
    EXPECT_EQ(c.time, f.p(0, 2.0));
    EXPECT_EQ(c.track_anchor, 0);
}

TEST(selection_reducer, select_track_on_a_cursor_keeps_its_anchor)
{
    line_fixture f(2, 4.0, 3);
    const auto c =
        std::get<cursor>(f.apply(cursor{f.tracks_at({0}), f.p(1, 1.0), 7}, select_track_action{2}));
    EXPECT_EQ(c.tracks, f.tracks_at({2}));
    // 7 is no index among three tracks, which shows that the anchor is carried over and not
    // recomputed. Coming from picks, as in the test above, it is set to the chosen index instead.
    EXPECT_EQ(c.track_anchor, 7);
    EXPECT_EQ(c.time, f.p(1, 1.0));
}

TEST(selection_reducer, track_indices_outside_the_order_throw)
{
    line_fixture f(2, 4.0, 3);
    // 3 is the first index past the three tracks.
    for (std::int64_t index : {-1, 3, 100}) {
        EXPECT_THROW(f.apply(cursor{}, select_track_action{index}), std::out_of_range);
        EXPECT_THROW(f.apply(cursor{}, select_track_toggle_action{index}), std::out_of_range);
    }
}

TEST(selection_reducer, select_tracks_anchors_at_the_first_in_order)
{
    line_fixture f(2, 4.0, 4);
    // The old anchor is 0, so the expected 1 has to come from the new tracks, whichever order they
    // were put into the set.
    const auto ts =
        std::get<time_selection>(f.apply(time_selection{{}, f.p(0, 0), f.p(1, 0), f.p(0, 0), 0},
                                         select_tracks_action{f.tracks_at({3, 1})}));
    EXPECT_EQ(ts.tracks, f.tracks_at({1, 3}));
    EXPECT_EQ(ts.track_anchor, 1);
    // One track unknown to the order is enough to make the anchor -1, although track 2 is in it.
    const auto missing = std::get<time_selection>(
        f.apply(ts, select_tracks_action{f.tracks_at({2}).insert(track_n(50))}));
    EXPECT_EQ(missing.track_anchor, -1);
}

TEST(selection_reducer, toggling_tracks_of_a_time_selection)
{
    line_fixture f(2, 4.0, 4);
    const selection ts = time_selection{f.tracks_at({1, 3}), f.p(0, 0), f.p(1, 0), f.p(0, 0), 1};
    const auto off = std::get<time_selection>(f.apply(ts, select_track_toggle_action{3}));
    EXPECT_EQ(off.tracks, f.tracks_at({1}));
    EXPECT_EQ(off.track_anchor, 1);
    const auto on = std::get<time_selection>(f.apply(ts, select_track_toggle_action{0}));
    EXPECT_EQ(on.tracks, f.tracks_at({0, 1, 3}));
    // Track 0 comes before the anchor, yet the anchor stays: toggling a track does not recompute
    // it.
    EXPECT_EQ(on.track_anchor, 1);
}

// `selected` and `expected` hold indices into the track order; `index` is what the action gets and
// may lie outside it.
struct extend_case
{
    const char* name;
    std::vector<std::size_t> selected;
    std::int64_t index;
    std::vector<std::size_t> expected;
    std::int64_t anchor;
};

class track_extend : public testing::TestWithParam<extend_case>
{
};

TEST_P(track_extend, grows_towards_the_nearest_selected_tracks)
{
    const auto& c = GetParam();
    line_fixture f(2, 4.0, 7);
    track_id_set selected;
    for (auto i : c.selected) {
        selected = selected.insert(f.t(i));
    }
    track_id_set expected;
    for (auto i : c.expected) {
        expected = expected.insert(f.t(i));
    }
    // No row expects anchor 9, so a pass means the anchor was set anew; in these rows it is the
    // lowest expected track.
    const auto ts = std::get<time_selection>(
        f.apply(time_selection{selected, f.p(0, 0), f.p(1, 0), f.p(0, 0), 9},
                select_track_extend_action{c.index}));
    EXPECT_EQ(ts.tracks, expected);
    EXPECT_EQ(ts.track_anchor, c.anchor);
}

// With selected tracks on both sides the range reaches the nearest on each, with one side only it
// grows that way, and with none it starts at track 0. The indices -1 and 40 act as the first and
// the last of the seven tracks.
INSTANTIATE_TEST_SUITE_P(cases, track_extend,
                         testing::Values(extend_case{"between", {1, 5}, 3, {1, 2, 3, 4, 5}, 1},
                                         extend_case{"towards_later", {5}, 3, {3, 4, 5}, 3},
                                         extend_case{"towards_earlier", {1}, 3, {1, 2, 3}, 1},
                                         extend_case{"none_selected", {}, 2, {0, 1, 2}, 0},
                                         extend_case{"onto_selected", {3}, 3, {3}, 3},
                                         extend_case{"before_first", {2}, -1, {0, 1, 2}, 0},
                                         extend_case{
                                             "past_the_end", {}, 40, {0, 1, 2, 3, 4, 5, 6}, 0}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(selection_reducer, track_extend_below_minus_one_throws_instead_of_reading_outside)
{
    line_fixture f(2, 4.0, 3);
    const selection sel = cursor{f.tracks_at({1}), f.p(0, 0), 1};
    for (std::int64_t index : {-2, -3, -1000}) {
        EXPECT_THROW(f.apply(sel, select_track_extend_action{index}), std::out_of_range);
    }
    // -1 is still accepted here, whereas select_track_action rejects it.
    EXPECT_NO_THROW(f.apply(sel, select_track_extend_action{-1}));
}

TEST(selection_reducer, timeline_items)
{
    line_fixture f(5, 4.0, 3);
    const selection sel = cursor{f.tracks_at({2, 1}), f.p(0, 1.0), 0};
    const auto one = std::get<time_selection>(f.apply(sel, select_timeline_item_action{2}));
    // The old anchor 0 gives way to 1, the lowest selected track; without tracks, as below, it
    // becomes -1.
    EXPECT_EQ(one, (time_selection{f.tracks_at({1, 2}), f.p(2, 0), f.p(2, 4), f.p(2, 0), 1}));
    const auto none = std::get<time_selection>(f.apply(cursor{}, select_timeline_item_action{2}));
    EXPECT_EQ(none.track_anchor, -1);

    const auto backwards =
        std::get<time_selection>(f.apply(sel, select_timeline_items_action{4, 2}));
    // The first index gives the start and the second the end. They are not put in order, so the
    // start can lie after the end.
    EXPECT_EQ(backwards.start, f.p(4, 0));
    EXPECT_EQ(backwards.end, f.p(2, 4));

    // 5 is the first index past the five items; the pair action gets it in either place, so
    // checking one bound alone would show.
    for (const selection_action& act : {selection_action{select_timeline_item_action{5}},
                                        selection_action{select_timeline_item_extend_action{5}},
                                        selection_action{select_timeline_item_action{-1}},
                                        selection_action{select_timeline_items_action{0, 5}},
                                        selection_action{select_timeline_items_action{5, 0}}}) {
        // Caught by hand because the message is compared too, which EXPECT_THROW does not do.
        try {
            f.apply(sel, act);
            ADD_FAILURE() << "no exception for alternative " << act.index();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "index out of range");
        }
    }
}

TEST(selection_reducer, timeline_item_extend_grows_the_range_over_the_item)
{
    line_fixture f(3, 16.0, 1); // items of 8 s
    const auto c = at_seconds(f.items(), 3.0);
    // 3 s lies in item 0, before item 1, so the cursor becomes the start and the item's end, at 16
    // s, the end.
    const auto ts =
        std::get<time_selection>(f.apply(cursor{{}, c, 0}, select_timeline_item_extend_action{1}));
    EXPECT_EQ(ts.start, c);
    EXPECT_EQ(ts.end, f.p(1, 16.0));
    EXPECT_EQ(ts.time_anchor, c);
    // From inside the item: the whole item.
    const auto inside = std::get<time_selection>(
        f.apply(cursor{{}, f.p(1, 2.0), 0}, select_timeline_item_extend_action{1}));
    // The cursor was at 9 s, one second into the item, so the start moves back to 8 s.
    EXPECT_EQ(inside.start, f.p(1, 0.0));
    EXPECT_EQ(inside.end, f.p(1, 16.0));
}

TEST(selection_reducer, update_actions)
{
    three_items f;
    const view_state view;
    const selection ts = time_selection{tracks_of({f.t0}), f.p(0, 0), f.p(1, 1), f.p(0, 0), 5};
    EXPECT_EQ(update(ts, update_region_selection_track_order_action{}, f.a, f.state, view), ts);

    arrangement swapped = f.a;
    swapped.track_order = {f.t1, f.t0};
    const selection regions = picks({make_pick(1, 1, f.t1, f.y, f.ry, 1, 2)});
    const auto r = std::get<region_selection>(
        update(regions, update_region_selection_track_order_action{}, swapped, f.state, view));
    // `t1` moved from index 1 to 0 and the index stored in the pick follows; region id and item
    // index still find the pick.
    EXPECT_EQ(r.regions.find({f.ry, 1})->track_index, 0u);

    // update_selection_action refits positions to a changed timeline.
    arrangement moved = f.a;
    moved.timeline.ids = {f.y, f.x};
    const auto state = state_for(moved);
    // Item 1 of the old timeline is section `y`, which is item 0 of the new one. The cursor
    // follows its section and keeps beat 1.
    const selection c = cursor{{}, f.p(1, 1.0), 0};
    EXPECT_EQ(update(c, update_selection_action{}, moved, state, view),
              (selection{cursor{{}, time_pos{f.y, 0, audio::beats_t{1.0}}, 0}}));
}

} // namespace
} // namespace osr::model
