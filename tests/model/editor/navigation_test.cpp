/*
 * Checks single steps of a selection: sideways to the next or previous stop in time, and up or
 * down to the neighbouring track, each with and without extending. The fixture hands its
 * arrangement and state to the four move functions, so a test supplies a selection and compares
 * what comes back, often the whole variant, since a step can turn one kind of selection into
 * another. Positions are written as item and beat; (0, 4) and (1, 0) are two spellings of 2 s.
 */
#include "osr/model/editor/navigation.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace osr::model {
namespace {

using namespace test;

// The three-item, two-track fixture (see fixture.hpp): regions at 0.5-1.0 s
// and 6.5-7.0 s on track 0, at 3.0-4.0 s on track 1; items end at 2, 6, 8 s.
struct nav : three_items
{
    selection next(selection s, bool extend = false) const
    {
        return move_to_next_position(a, state, std::move(s), extend);
    }
    selection previous(selection s, bool extend = false) const
    {
        return move_to_previous_position(a, state, std::move(s), extend);
    }
    selection up(selection s, bool extend = false) const
    {
        return move_to_previous_track(a, state, std::move(s), extend);
    }
    selection down(selection s, bool extend = false) const
    {
        return move_to_next_track(a, state, std::move(s), extend);
    }
    double secs(const time_pos& p) const { return p.to_seconds(items()).count(); }
};

TEST(navigation, cursor_walks_the_region_edges_of_its_track)
{
    nav f;
    // Item 1 has no region on track 0, so the walk goes from the end of item 0 straight to the end
    // of item 1. The last position is listed twice because a step at the end of the timeline stays
    // there.
    const std::vector<time_pos> forward{f.p(0, 1), f.p(0, 2), f.p(0, 4), f.p(1, 4),
                                        f.p(2, 1), f.p(2, 2), f.p(2, 4), f.p(2, 4)};
    selection s = cursor{tracks_of({f.t0}), f.p(0, 0), 0};
    for (const auto& expected : forward) {
        s = f.next(s);
        EXPECT_EQ(std::get<cursor>(s).time, expected);
    }
    // The walk starts from (2, 4), where the forward one ended. Its last stop is expected as a
    // default time_pos, not as (0, 0) with the section's id.
    const std::vector<time_pos> backward{f.p(2, 2), f.p(2, 1), f.p(1, 4), f.p(0, 4),
                                         f.p(0, 2), f.p(0, 1), time_pos{}};
    for (const auto& expected : backward) {
        s = f.previous(s);
        EXPECT_EQ(std::get<cursor>(s).time, expected);
    }
    EXPECT_EQ(std::get<cursor>(s).tracks, tracks_of({f.t0}));
}

TEST(navigation, without_tracks_the_stops_are_item_boundaries)
{
    nav f;
    // The empty track set leaves no region edges to stop at, only the items.
    const auto next_of = [&](time_pos p) {
        return std::get<cursor>(f.next(cursor{{}, p, 0})).time;
    };
    const auto prev_of = [&](time_pos p) {
        return std::get<cursor>(f.previous(cursor{{}, p, 0})).time;
    };
    EXPECT_EQ(next_of(f.p(1, 1)), f.p(1, 4));
    // Exactly at the end of an item: the end of the next one.
    EXPECT_EQ(next_of(f.p(0, 4)), f.p(1, 4));
    EXPECT_EQ(next_of(f.p(2, 4)), f.p(2, 4));
    // From inside item 1 the stop at 2 s is spelled as the end of item 0. From the start of item
    // 1, which is the same moment, the step has to go a whole item back, or it would not move at
    // all.
    EXPECT_EQ(prev_of(f.p(1, 1)), f.p(0, 4));
    EXPECT_EQ(prev_of(f.p(1, 0)), f.p(0, 0));
    EXPECT_EQ(prev_of(f.p(0, 3)), f.p(0, 0));
    // Past the timeline a cursor does not move forward.
    EXPECT_EQ(next_of(f.p(3, 0)), f.p(3, 0));
}

TEST(navigation, from_the_end_of_an_item_tracks_step_into_the_next_one)
{
    nav f;
    // The end of item 0 is also the start of item 1, so the region of track 1 at beat 1 there is
    // the next stop.
    EXPECT_EQ(std::get<cursor>(f.next(cursor{tracks_of({f.t1}), f.p(0, 4), 1})).time, f.p(1, 1));
    // No region of track 0 in item 1: its end.
    EXPECT_EQ(std::get<cursor>(f.next(cursor{tracks_of({f.t0}), f.p(0, 4), 0})).time, f.p(1, 4));
    // Both tracks: the earliest edge of either.
    EXPECT_EQ(std::get<cursor>(f.next(cursor{tracks_of({f.t0, f.t1}), f.p(0, 2), 0})).time,
              f.p(0, 4));
    // Track 0 offers only the end of item 1 at beat 4, track 1 its region at beat 1; the earlier
    // one wins.
    EXPECT_EQ(std::get<cursor>(f.next(cursor{tracks_of({f.t0, f.t1}), f.p(1, 0), 0})).time,
              f.p(1, 1));
}

TEST(navigation, stepping_back_from_an_item_start_sees_regions_of_the_item_before)
{
    nav f;
    // Track 0 has no lane in item 1; the region of item 0 still stops the step.
    EXPECT_EQ(std::get<cursor>(f.previous(cursor{tracks_of({f.t0}), f.p(1, 0), 0})).time,
              f.p(0, 2));
    EXPECT_EQ(std::get<cursor>(f.previous(cursor{tracks_of({f.t1}), f.p(2, 0), 1})).time,
              f.p(1, 2));
}

TEST(navigation, time_selection_without_extend_collapses_to_a_side)
{
    nav f;
    // The range already has two sides to go to, so the result is the side itself, with no step
    // beyond it.
    const selection ts = time_selection{tracks_of({f.t0}), f.p(0, 1), f.p(1, 2), f.p(0, 1), 0};
    EXPECT_EQ(f.next(ts), (selection{cursor{tracks_of({f.t0}), f.p(1, 2), 0}}));
    EXPECT_EQ(f.previous(ts), (selection{cursor{tracks_of({f.t0}), f.p(0, 1), 0}}));
}

// The third position of a time selection is its anchor. The side equal to the anchor stays, and
// the other side moves over the same stops a cursor would visit.
TEST(navigation, extending_grows_and_collapses_onto_the_anchor)
{
    nav f;
    const auto T = tracks_of({f.t0});
    // From a cursor: a range from it.
    EXPECT_EQ(f.next(cursor{T, f.p(0, 0), 0}, true),
              (selection{time_selection{T, f.p(0, 0), f.p(0, 1), f.p(0, 0), 0}}));
    EXPECT_EQ(f.previous(cursor{T, f.p(0, 4), 0}, true),
              (selection{time_selection{T, f.p(0, 2), f.p(0, 4), f.p(0, 4), 0}}));
    // Anchored at the start the end moves on.
    EXPECT_EQ(f.next(time_selection{T, f.p(0, 0), f.p(0, 1), f.p(0, 0), 0}, true),
              (selection{time_selection{T, f.p(0, 0), f.p(0, 2), f.p(0, 0), 0}}));
    // Anchored at the end the start moves on, and collapses at the anchor.
    EXPECT_EQ(f.next(time_selection{T, f.p(0, 0), f.p(0, 4), f.p(0, 4), 0}, true),
              (selection{time_selection{T, f.p(0, 1), f.p(0, 4), f.p(0, 4), 0}}));
    // The start moves from beat 1 to beat 2 and meets the anchor there. A range without length
    // comes back as a cursor.
    EXPECT_EQ(f.next(time_selection{T, f.p(0, 1), f.p(0, 2), f.p(0, 2), 0}, true),
              (selection{cursor{T, f.p(0, 2), 0}}));
    // Anchored at the start, stepping back pulls the end in until it collapses.
    EXPECT_EQ(f.previous(time_selection{T, f.p(0, 0), f.p(0, 4), f.p(0, 0), 0}, true),
              (selection{time_selection{T, f.p(0, 0), f.p(0, 2), f.p(0, 0), 0}}));
    // The mirror case: the end moves from beat 2 back to the anchor at beat 1.
    EXPECT_EQ(f.previous(time_selection{T, f.p(0, 1), f.p(0, 2), f.p(0, 1), 0}, true),
              (selection{cursor{T, f.p(0, 1), 0}}));
    // Anchored at the end, stepping back moves the start.
    EXPECT_EQ(f.previous(time_selection{T, f.p(0, 2), f.p(0, 4), f.p(0, 4), 0}, true),
              (selection{time_selection{T, f.p(0, 1), f.p(0, 4), f.p(0, 4), 0}}));
}

TEST(navigation, region_selection_steps_to_its_edges)
{
    nav f;
    // Together the picks span from beat 1 of item 0 to beat 2 of item 1, and the steps below treat
    // that span like a time selection.
    const selection regions =
        picks({make_pick(0, 0, f.t0, f.x, f.rx, 1, 2), make_pick(1, 1, f.t1, f.y, f.ry, 1, 2)});
    const auto both = tracks_of({f.t0, f.t1});
    EXPECT_EQ(f.next(regions), (selection{cursor{both, f.p(1, 2), 0}}));
    EXPECT_EQ(f.previous(regions), (selection{cursor{both, f.p(0, 1), 0}}));
    // No region edge follows beat 2 in item 1 on either track, so the end moves to the end of the
    // item, with the anchor at the start of the span.
    EXPECT_EQ(f.next(regions, true),
              (selection{time_selection{both, f.p(0, 1), f.p(1, 4), f.p(0, 1), 0}}));
    // Here the anchor is the end of the span, and the start goes back from the first region edge
    // to the start of the timeline.
    EXPECT_EQ(f.previous(regions, true),
              (selection{time_selection{both, time_pos{}, f.p(1, 2), f.p(1, 2), 0}}));

    // Up and down: a time selection over the picks' range on the next track.
    const selection on_t1 = picks({make_pick(1, 1, f.t1, f.y, f.ry, 1, 2)});
    EXPECT_EQ(f.up(on_t1),
              (selection{time_selection{tracks_of({f.t0}), f.p(1, 1), f.p(1, 2), f.p(1, 1), 0}}));
    // Track 1 is the last track, so the tracks stay, yet the picks still become a time selection.
    EXPECT_EQ(f.down(on_t1),
              (selection{time_selection{tracks_of({f.t1}), f.p(1, 1), f.p(1, 2), f.p(1, 1), 1}}));
    // Extending keeps track 1 as the anchor track and adds track 0 above it.
    EXPECT_EQ(f.up(on_t1, true),
              (selection{time_selection{both, f.p(1, 1), f.p(1, 2), f.p(1, 1), 1}}));
}

TEST(navigation, track_steps_stop_at_the_outer_tracks)
{
    nav f;
    const auto time = f.p(1, 1);
    EXPECT_EQ(f.up(cursor{tracks_of({f.t0}), time, 0}),
              (selection{cursor{tracks_of({f.t0}), time, 0}}));
    EXPECT_EQ(f.down(cursor{tracks_of({f.t1}), time, 1}),
              (selection{cursor{tracks_of({f.t1}), time, 1}}));
    EXPECT_EQ(f.down(cursor{tracks_of({f.t0}), time, 0}),
              (selection{cursor{tracks_of({f.t1}), time, 1}}));
    EXPECT_EQ(f.up(cursor{tracks_of({f.t1}), time, 1}),
              (selection{cursor{tracks_of({f.t0}), time, 0}}));
    // No tracks: the first track, anchored at 0.
    EXPECT_EQ(f.up(cursor{{}, time, 5}), (selection{cursor{tracks_of({f.t0}), time, 0}}));
    EXPECT_EQ(f.down(cursor{{}, time, 5}), (selection{cursor{tracks_of({f.t0}), time, 0}}));
    // No tracks in the arrangement: nothing moves.
    const arrangement empty;
    // The state still has items and the cursor names a track, but without a track order there is
    // nowhere to go, so the selection comes back unchanged.
    const selection c = cursor{tracks_of({f.t0}), time, 0};
    EXPECT_EQ(move_to_next_track(empty, f.state, c, false), c);
    EXPECT_EQ(move_to_previous_track(empty, f.state, c, true), c);
}

// One step from a selection of tracks 2 to 4: the track anchor, the direction, and the first and
// last track expected afterwards.
struct extend_case
{
    const char* name;
    std::int64_t anchor;
    bool down;
    std::size_t first;
    std::size_t last;
};

class track_step_extend : public testing::TestWithParam<extend_case>
{
};

// The edge away from the anchor moves by one track. With the anchor at 2, down grows the range to
// 2-5 and up shrinks it to 2-3; with the anchor at 4, up grows it to 1-4 and down shrinks it to
// 3-4. An anchor at 6, outside the range, leaves 2-4 as it is in both directions. Times and anchor
// stay the same throughout.
TEST_P(track_step_extend, grows_and_shrinks_from_the_anchor)
{
    const auto& c = GetParam();
    arrangement_builder b;
    b.add_tracks(7).add_section(section_n(1), 4.0).timeline({section_n(1)});
    const auto state = state_for(b.a);
    // Both ends are included.
    const auto range = [&](std::size_t from, std::size_t to) {
        track_id_set s;
        for (auto i = from; i <= to; ++i) {
            s = s.insert(track_n(i));
        }
        return s;
    };
    const time_pos s = pos(state.items, 0, 0.0);
    const time_pos e = pos(state.items, 0, 2.0);
    const selection ts = time_selection{range(2, 4), s, e, s, c.anchor};
    const auto r = c.down ? move_to_next_track(b.a, state, ts, true)
                          : move_to_previous_track(b.a, state, ts, true);
    EXPECT_EQ(r, (selection{time_selection{range(c.first, c.last), s, e, s, c.anchor}}));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, track_step_extend,
                         testing::Values(extend_case{"top_anchor_down", 2, true, 2, 5},
                                         extend_case{"top_anchor_up", 2, false, 2, 3},
                                         extend_case{"bottom_anchor_up", 4, false, 1, 4},
                                         extend_case{"bottom_anchor_down", 4, true, 3, 4},
                                         extend_case{"anchor_below_up", 6, false, 2, 4},
                                         extend_case{"anchor_below_down", 6, true, 2, 4}),
                         [](const auto& info) { return std::string{info.param.name}; });

// With one track the anchor is both the top and the bottom edge, so there is nothing to shrink and
// either direction adds a track. The anchor stays where it was.
TEST(navigation, a_single_row_grows_either_way)
{
    nav f;
    const auto time = f.p(0, 0);
    EXPECT_EQ(f.down(cursor{tracks_of({f.t0}), time, 0}, true),
              (selection{cursor{tracks_of({f.t0, f.t1}), time, 0}}));
    EXPECT_EQ(f.up(cursor{tracks_of({f.t1}), time, 1}, true),
              (selection{cursor{tracks_of({f.t0, f.t1}), time, 1}}));
}

// Throws while it is being converted to the track set of a cursor, which is how the test below
// breaks off the construction of a variant's value.
struct bomb
{
    operator track_id_set() const { throw std::runtime_error("no"); }
};

TEST(navigation, valueless_selection_raises_bad_variant_access)
{
    nav f;
    selection broken;
    try {
        // emplace drops the old value before it builds the new one, so the exception from the
        // conversion leaves the variant with no value.
        broken.emplace<cursor>(bomb{}, time_pos{}, std::int64_t{0});
    } catch (const std::runtime_error&) {
    }
    // Checked first, because the calls below would have no reason to throw if the variant still
    // held a value.
    ASSERT_TRUE(broken.valueless_by_exception());
    EXPECT_THROW(f.next(broken), std::bad_variant_access);
    EXPECT_THROW(f.previous(broken), std::bad_variant_access);
    EXPECT_THROW(f.down(broken), std::bad_variant_access);
    EXPECT_THROW(f.up(broken), std::bad_variant_access);
}

} // namespace
} // namespace osr::model
