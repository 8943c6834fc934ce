/*
 * Checks the helpers that turn picks into selections and act on the regions they name: finding,
 * copying, sorting for removal, re-finding, building pick tables and splitting. A pick names a
 * region both by id and by its position in the lane, and the two can disagree after an edit. It
 * also names a timeline item, so a section that occurs twice yields two picks of one stored
 * region. Several tests take two routes to one result and expect them to agree. Tests that edit
 * the fixture's arrangement call refresh before they use its items again.
 */
#include "osr/model/editor/picks.hpp"

#include "osr/model/editor/selection_queries.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

// Region 1 is in the lane twice, at positions 0 and 2, so the results show which of the two is
// taken.
TEST(find_region_for_remove, by_index_then_by_id_from_the_end)
{
    const lane l = lane_from({make_region(region_n(1), 0, 1), make_region(region_n(2), 2, 1),
                              make_region(region_n(1), 4, 1)});
    auto p = make_pick(0, 0, track_n(0), section_n(1), region_n(1), 0, 2);
    EXPECT_EQ(find_region_for_remove(l, p), 0u);
    p.region_index = 1; // shifted by an earlier removal
    // Position 1 holds region 2, so the index is not believed. The search by id runs from the end
    // and finds position 2, not 0.
    EXPECT_EQ(find_region_for_remove(l, p), 2u);
    // An index past the end of the lane falls back to the search by id as well.
    p.region_index = 9;
    EXPECT_EQ(find_region_for_remove(l, p), 2u);
    p.region_id = region_n(7);
    // Not found is reported as the size of the lane, 3 here and 0 for an empty lane, so a result
    // must be compared with the size before it is used as a position.
    EXPECT_EQ(find_region_for_remove(l, p), 3u);
    EXPECT_EQ(find_region_for_remove(lane{}, p), 0u);
}

TEST(copy_regions, new_identifiers_and_failures)
{
    edit_fixture f;
    // Items 0 and 2 show the same section, so both picks name the same stored region.
    const auto in0 = pick_of(f.a, f.items(), 0, 0, 0);
    const auto in2 = pick_of(f.a, f.items(), 2, 0, 0);
    util::random_engine engine;
    const auto copy = copy_regions(f.a, picks({in0, in2}), engine);
    ASSERT_EQ(copy.picks.size(), 2u);
    EXPECT_EQ(copy.picks[0].item_index, 2u); // sorted for removal
    // One region picked in two items is copied twice, each copy under an id of its own.
    EXPECT_NE(copy.picks[0].region_id, copy.picks[1].region_id);
    EXPECT_EQ(copy.regions.size(), 2u);
    for (const auto& p : copy.picks) {
        auto r = copy.regions.at(p.region_id);
        // With the old id put back the copy must equal the original, so nothing but the id may
        // differ.
        r.id = f.rx;
        EXPECT_EQ(r, lane_of(f.a, f.x, f.t0)[0]);
    }
    EXPECT_TRUE(copy_regions(f.a, region_selection{}, engine).picks.empty());

    // The position is valid but holds a region with another id, which is reported by a
    // runtime_error with this exact text.
    auto stale = in0;
    stale.region_id = region_n(9);
    try {
        copy_regions(f.a, picks({stale}), engine);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad region pick!!!");
    }
    // A position past the lane, and below a track without a lane in the section, raise
    // out_of_range. That type does not derive from runtime_error, so the two kinds of failure stay
    // apart.
    auto past = in0;
    past.region_index = 3;
    EXPECT_THROW(copy_regions(f.a, picks({past}), engine), std::out_of_range);
    auto no_lane = in0;
    no_lane.track_id = f.t1;
    EXPECT_THROW(copy_regions(f.a, picks({no_lane}), engine), std::out_of_range);
}

// Within a lane the higher position comes first, because removing it leaves the lower positions
// valid: taking out 3 does not shift 1, while taking out 1 would turn 3 into 2.
TEST(sort_picks_to_delete, later_items_then_tracks_then_higher_positions)
{
    const auto a_track = track_n(1);
    const auto b_track = track_n(2);
    auto p = [](std::size_t item, uuid_for<track> t, std::size_t index) {
        auto pick = make_pick(item, 0, t, {}, region_n(index), 0, 1);
        pick.region_index = index;
        return pick;
    };
    const auto sorted =
        sort_picks_to_delete({p(2, a_track, 1), p(2, a_track, 3), p(5, b_track, 0)});
    EXPECT_EQ(sorted, (std::vector{p(5, b_track, 0), p(2, a_track, 3), p(2, a_track, 1)}));
}

TEST(sort_picks_to_delete, picks_in_order_already_come_back_as_they_are)
{
    // 60 picks over three items and two tracks: sorted, they come back as
    // given; shuffled, they sort into the same order.
    std::vector<timeline_pick> sorted;
    // The condition compares before it decrements, so the loop visits 2, 1 and 0 and ends without
    // using a wrapped unsigned value.
    for (std::size_t item = 3; item-- > 0;) {
        for (const auto& t : {track_n(1), track_n(2)}) {
            for (std::size_t index = 10; index-- > 0;) {
                // The track index is 0 for both tracks, so only the track id can order them, lower
                // id first.
                auto pick = make_pick(item, 0, t, {}, region_n(sorted.size()), 0, 1);
                pick.region_index = index;
                sorted.push_back(pick);
            }
        }
    }
    EXPECT_EQ(sort_picks_to_delete(sorted), sorted);
    auto shuffled = sorted;
    // Reversing alone would leave one descending run; the rotation by 17 breaks that up as well.
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 17, shuffled.end());
    EXPECT_EQ(sort_picks_to_delete(shuffled), sorted);
    // Two picks at one position go through the sort, which keeps them as
    // they come at this size.
    auto twice = sorted;
    // Same item, track and position as its neighbour but another region id, so a swap of the two
    // would show in the comparison.
    auto other = twice[5];
    other.region_id = region_n(99);
    twice.insert(twice.begin() + 6, other);
    EXPECT_EQ(sort_picks_to_delete(twice), twice);
}

// The selection sorted without copying its picks out first gives what
// sorting the copy gives: track ids ranked apart from their positions, one
// track met at two positions and two at one, more track positions than the
// sort remembers, picks at one lane position, positions too large to pack.
TEST(sort_picks_to_delete, a_selection_sorts_as_its_picks_do)
{
    // A fresh region id for each pick keeps two picks from sharing a key in the selection's table,
    // where one would replace the other. The size check in the loop below relies on this.
    std::uint64_t next_region = 0;
    auto p = [&](std::size_t item, std::size_t track_index, uuid_for<track> t,
                 std::size_t index) {
        auto pick = make_pick(item, track_index, t, {}, region_n(next_region++), 0, 1);
        pick.region_index = index;
        return pick;
    };
    // Three items with five positions on each track: 45 picks for 3 tracks, 1050 for 70. More than
    // 100 tracks would make 99 - t wrap around.
    const auto grid_of = [&](std::size_t tracks) {
        std::vector<timeline_pick> v;
        for (std::size_t item = 0; item < 3; ++item) {
            for (std::size_t t = 0; t < tracks; ++t) {
                for (std::size_t index = 0; index < 5; ++index) {
                    // Ids against the track order: position t holds track 99 - t.
                    v.push_back(p(item, t, track_n(99 - t), index));
                }
            }
        }
        return v;
    };
    struct sort_case
    {
        const char* name;
        std::vector<timeline_pick> picks;
    };
    // A number this large needs 63 bits, so an item and a position of this size cannot share one
    // 64-bit key.
    const std::size_t far = std::size_t{1} << 62;
    const sort_case cases[] = {
        {"items_tracks_and_positions", grid_of(3)},
        {"more_track_positions_than_remembered", grid_of(70)},
        {"one_track_at_two_positions",
         {p(0, 0, track_n(1), 0), p(0, 5, track_n(1), 1), p(1, 0, track_n(1), 2)}},
        {"two_tracks_at_one_position",
         {p(0, 0, track_n(1), 0), p(0, 0, track_n(2), 1), p(0, 64, track_n(3), 0),
          p(1, 0, track_n(2), 4)}},
        {"two_picks_at_one_position",
         {p(0, 0, track_n(1), 3), p(0, 0, track_n(1), 3), p(0, 0, track_n(1), 4),
          p(2, 1, track_n(2), 3), p(2, 1, track_n(2), 3)}},
        {"positions_too_large_to_pack",
         {p(far, 0, track_n(1), far), p(0, 0, track_n(1), 2), p(far, 0, track_n(2), 1)}},
        {"one", {p(4, 2, track_n(7), 9)}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sel = to_region_selection(c.picks);
        ASSERT_EQ(sel.regions.size(), c.picks.size());
        // Both sides start from the same selection, one sorted directly and one through a vector
        // of its picks. Picks at one position must come out in the same order too.
        EXPECT_EQ(sort_picks_to_delete(sel), sort_picks_to_delete(to_pick_vector(sel)));
    }
}

// Only the region id decides, not the item: the pick of region 1 in item 0 gives way to the
// earlier one in item 2, and region 2 in item 1 to the one in item 0. What is left keeps its
// order.
TEST(one_pick_per_region, the_first_pick_of_each_region_in_order)
{
    const auto in = [](std::size_t item, std::uint64_t r) {
        return make_pick(item, 0, track_n(0), section_n(1), region_n(r), 0, 1);
    };
    EXPECT_EQ(detail::one_pick_per_region({in(2, 1), in(0, 2), in(0, 1), in(1, 3), in(1, 2)}),
              (std::vector{in(2, 1), in(0, 2), in(1, 3)}));
    EXPECT_TRUE(detail::one_pick_per_region({}).empty());
}

// Re-finding picks pointed at their regions gives what re-finding them as
// they were gives: positions that moved, an id twice in one lane, a region
// that went, an item past the timeline and a lane that is missing.
TEST(point_picks_at_regions, re_finding_them_gives_the_same_selection)
{
    edit_fixture f;
    const auto twin = region_n(5);
    // The lane becomes region 3, twin, rx, twin, region 4 at positions 0 to 4. Section X is shown
    // by items 0 and 2, so picks in both refer to this lane.
    f.a.sections = f.a.sections.update(f.x, [&](section s) {
        s.regions = s.regions.set(
            f.t0, lane_from({make_region(region_n(3), 0.0, 0.25), make_region(twin, 0.5, 0.25),
                             make_region(f.rx, 1.0, 0.5), make_region(twin, 2.5, 0.25),
                             make_region(region_n(4), 3.0, 0.25)}));
        return s;
    });
    f.refresh();
    // Position and id are passed separately so that they can disagree. The item must exist,
    // because its section id is read here; the pick past the timeline is therefore built with
    // make_pick.
    const auto at = [&](std::size_t item, std::size_t track, std::size_t index,
                        uuid_for<region> id) {
        auto p =
            make_pick(item, track, f.a.track_order[track], f.items()[item].section_id, id, 0, 1);
        p.region_index = index;
        return p;
    };
    const std::vector<timeline_pick> picks = {
        at(0, 0, 0, region_n(4)),               // moved to the lane's end
        at(0, 0, 2, f.rx),                      // where it is
        at(0, 0, 3, twin),                      // at the second of two with one id
        at(0, 0, 0, twin),                      // the first found by id
        at(2, 0, 1, region_n(3)),               // the repeated section's lane
        at(0, 0, 1, region_n(8)),               // gone
        at(1, 0, 0, region_n(4)),               // no lane on this track in Y
        at(1, 1, 3, f.ry),                      // past the lane's end
        make_pick(7, 0, f.t0, f.x, f.rx, 1, 2), // past the timeline
    };
    // Works on a copy, since the picks as they were are needed for the comparison at the end.
    auto pointed = picks;
    detail::point_picks_at_regions(f.a, f.items(), pointed);
    EXPECT_EQ(pointed[0].region_index, 4u);
    EXPECT_EQ(pointed[1].region_index, 2u);
    // The position already holds the right id, so it is kept although another twin comes earlier
    // in the lane.
    EXPECT_EQ(pointed[2].region_index, 3u);
    // Position 0 holds region 3, so the id decides, and the first twin is taken, at 1 rather than
    // 3.
    EXPECT_EQ(pointed[3].region_index, 1u);
    EXPECT_EQ(pointed[4].region_index, 0u);
    // Region 8 is not in the lane, so the pick keeps the position it came with.
    EXPECT_EQ(pointed[5].region_index, 1u);
    // Position 3 is past the end of this lane, and the region is found by its id at the front.
    EXPECT_EQ(pointed[7].region_index, 0u);
    EXPECT_EQ(fix_region_selection(f.a, f.items(), pointed),
              fix_region_selection(f.a, f.items(), picks));
}

TEST(pick_sets, conversions)
{
    const auto p0 = make_pick(0, 0, track_n(0), section_n(1), region_n(1), 1, 2);
    const auto p2 = make_pick(2, 0, track_n(0), section_n(1), region_n(1), 1, 2);
    auto p0_later = p0;
    p0_later.end = audio::beats_t{3};
    EXPECT_TRUE(to_region_selection({}).regions.empty());
    // The table is keyed by region id and item. p0 and p0_later share a key, so the later one
    // replaces the earlier; p2 has the same region in another item and stays beside it.
    const auto both = to_region_selection({p0, p2, p0_later});
    EXPECT_EQ(both.regions.size(), 2u);
    EXPECT_EQ(both.regions.at({region_n(1), 0}), p0_later);
    EXPECT_EQ(single_pick_set(p2).size(), 1u);
    EXPECT_EQ(to_pick_vector(region_selection{single_pick_set(p2)}), std::vector{p2});
}

TEST(pick_sets, a_selection_of_the_same_picks_is_shared)
{
    const auto p0 = make_pick(0, 0, track_n(0), section_n(1), region_n(1), 1, 2);
    const auto p1 = make_pick(1, 0, track_n(0), section_n(1), region_n(1), 1, 2);
    const auto p2 = make_pick(0, 1, track_n(1), section_n(1), region_n(2), 0, 1);
    auto p1_moved = p1;
    p1_moved.end = audio::beats_t{3};
    const auto before = to_region_selection({p0, p1, p2});
    struct shared_case
    {
        const char* name;
        std::vector<timeline_pick> picks;
        bool shared;
    };
    // Sharing needs equal picks, not only equal keys: the changed pick has the key of p1 but
    // another end. The repeated pick makes three entries in the list but only two in the table, so
    // the length of the list cannot decide it.
    const shared_case cases[] = {
        {"same_picks_in_another_order", {p2, p0, p1}, true},
        {"one_pick_changed", {p0, p1_moved, p2}, false},
        {"one_pick_fewer", {p0, p1}, false},
        {"one_pick_twice_for_another", {p0, p1, p1}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = to_region_selection(c.picks, before);
        EXPECT_EQ(made, to_region_selection(c.picks));
        // Equal identities mean that both selections hold the same table, not two tables with
        // equal content.
        EXPECT_EQ(made.regions.identity() == before.regions.identity(), c.shared);
    }
}

// A selection built on the shape of another equals the one built from its
// picks, in content and in order, whether or not the keys let it take the
// shape; the other selection stays as it was.
TEST(pick_sets, a_selection_keyed_as_another_is_the_selection_of_its_picks)
{
    std::vector<timeline_pick> before;
    // Forty different regions spread over three items and four tracks, so no two picks share a
    // key.
    for (std::uint64_t r = 0; r < 40; ++r) {
        before.push_back(make_pick(r % 3, r % 4, track_n(r % 4), section_n(1), region_n(r), 0, 1));
    }
    const auto like = to_region_selection(before);
    auto moved = before;
    // Start and position are not part of the key, so these picks differ from the old ones but
    // still fit the old table's keys.
    for (auto& p : moved) {
        p.start = audio::beats_t{0.5};
        p.region_index = 7;
    }
    auto reversed = moved;
    std::reverse(reversed.begin(), reversed.end());
    auto other_item = moved;
    other_item[3].item_index = 9;
    auto fewer = moved;
    fewer.pop_back();
    auto one_more = moved;
    one_more.push_back(make_pick(0, 0, track_n(0), section_n(1), region_n(77), 0, 1));
    auto one_for_another = moved;
    one_for_another[5] = make_pick(0, 0, track_n(0), section_n(1), region_n(77), 0, 1);
    auto a_region_twice = moved;
    // Region 5 makes way for a second pick of region 6, in item 1 beside the one in item 0. The
    // count is still 40, so only the keys tell this list from the old one.
    a_region_twice[5] = moved[6];
    a_region_twice[5].item_index = moved[6].item_index + 1;
    struct keyed_case
    {
        const char* name;
        std::vector<timeline_pick> picks;
    };
    const keyed_case cases[] = {
        {"same_keys_new_picks", moved},
        {"same_keys_another_order", reversed},
        {"same_picks", before},
        {"one_pick_in_another_item", other_item},
        {"one_pick_fewer", fewer},
        {"one_pick_more", one_more},
        {"another_region_for_one", one_for_another},
        {"a_region_in_two_items", a_region_twice},
        {"none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = to_region_selection_keyed_as(c.picks, like);
        const auto plain = to_region_selection(c.picks);
        EXPECT_EQ(made, plain);
        // The picks are also compared as sequences, so the order in which the table hands them out
        // must match.
        EXPECT_EQ(to_pick_vector(made), to_pick_vector(plain));
        // The selection that lent its shape must not have been changed on the way.
        EXPECT_EQ(like, to_region_selection(before));
    }
    EXPECT_TRUE(to_region_selection_keyed_as({}, region_selection{}).regions.empty());
}

TEST(expand_regions_selection, adds_what_the_timeline_shows)
{
    edit_fixture f;
    // Starts from the region on track 1 in item 1, which the range on track 0 does not touch, so
    // it shows that given picks are kept.
    const auto start = single_pick_set(pick_of(f.a, f.items(), 1, 1, 0));
    const auto all = expand_regions_selection(f.a, f.state, 0, seconds{0}, seconds{8}, start);
    EXPECT_EQ(all.size(), 3u); // the region in items 0 and 2, and the one given
    // There is no track at index 5, so the set comes back as given.
    EXPECT_EQ(expand_regions_selection(f.a, f.state, 5, seconds{0}, seconds{8}, start), start);
}

struct split_fixture : edit_fixture
{
    split_fixture()
    {
        // Track 0 in X: a 2-beat region at beat 1 that overlaps the next one at
        // beat 2 by its raw length, with fades.
        a.sections = a.sections.update(x, [&](section s) {
            // From beat 0, 1.5 s would last three beats at 120 bpm, but the next region starts at
            // beat 2, so the first one is cut after 1.0 s.
            s.regions = s.regions.set(t0, lane_from({make_region(rx, 0, 1.5, 0.25, 0.5),
                                                     make_region(region_n(5), 2, 0.5)}));
            return s;
        });
        refresh();
    }
};

TEST(split_at, splits_the_region_under_the_time)
{
    split_fixture f;
    // Starts with a cursor, so a region selection found afterwards can only come from the split.
    f.e.selection = cursor{};
    // Beat 1 of item 2 (6.5 s): the lane of the shared section.
    const auto [sa, se] = split_at(f.a, f.e, tracks_of({f.t0}), seconds{6.5}, true);
    const auto l = lane_of(sa, f.x, f.t0);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].id, f.rx);
    // The left part runs from the region's start to the cut at 0.5 s. It keeps the id and the
    // fade-in, and loses the fade-out because its end is now the cut.
    EXPECT_EQ(l[0].duration_raw, 0.5);
    EXPECT_EQ(l[0].fade_in_duration, 0.25);
    EXPECT_EQ(l[0].fade_out_duration, 0.0);
    // The right part ends where the next region starts.
    EXPECT_EQ(l[1].start_time, 1.0);
    // The next region starts at 1.0 s and the cut is at 0.5 s, which leaves 0.5 s; the raw length
    // would have left 1.0 s.
    EXPECT_EQ(l[1].duration_raw, 0.5);
    // The right part starts reading 0.5 s into the buffer, the length of the left part, so the
    // sound carries on across the cut.
    EXPECT_EQ(l[1].buffer_start, 0.5);
    EXPECT_EQ(l[1].fade_in_duration, 0.0);
    EXPECT_EQ(l[1].fade_out_duration, 0.5);
    EXPECT_EQ(l[2].id, region_n(5));
    const auto& sel = std::get<region_selection>(se.selection);
    ASSERT_EQ(sel.regions.size(), 1u);
    const auto& pick = *sel.regions.begin();
    // The lane is shared by items 0 and 2, but only the right part in the item under the split
    // time is selected.
    EXPECT_EQ(pick.item_index, 2u);
    EXPECT_EQ(pick.region_index, 1u);
    EXPECT_EQ(pick.region_id, l[1].id);
    EXPECT_EQ(pick.start.count(), 1.0);
    EXPECT_EQ(pick.end.count(), 2.0);
    EXPECT_EQ(pick.track_index, 0u);
}

TEST(split_at, edges_and_outside_change_nothing)
{
    split_fixture f;
    const selection before = cursor{tracks_of({f.t0}), f.p(0, 0), 0};
    f.e.selection = before;
    // The first region is heard from 0 to 1.0 s and the second from 1.0 to 1.5 s. A cut 0.004 s
    // from either edge of the first is refused like one on the edge itself, 1.6 s lies behind both
    // regions, and 8.0 s is the end of the timeline, which no longer belongs to it.
    struct
    {
        const char* name;
        double t;
        track_id_set tracks;
    } cases[] = {
        {"at the region's start", 0.0, tracks_of({f.t0})},
        {"just after its start", 0.004, tracks_of({f.t0})},
        {"just before its cut end", 0.996, tracks_of({f.t0})},
        {"after the timeline", 8.0, tracks_of({f.t0})},
        {"no tracks", 0.5, {}},
        {"a gap", 1.6, tracks_of({f.t0})},
    };
    for (const auto& c : cases) {
        const auto [a, e] = split_at(f.a, f.e, c.tracks, seconds{c.t}, true);
        EXPECT_EQ(lane_of(a, f.x, f.t0), lane_of(f.a, f.x, f.t0)) << c.name;
        // A refused split must also leave the selection alone, not clear it.
        EXPECT_EQ(e.selection, before) << c.name;
    }
}

TEST(split_at, snaps_to_the_grid_unless_unsnapped)
{
    split_fixture f;
    f.e.view.grid_division = grid{4, {0, 0}}; // one beat at 120 bpm: 0.5 s
    // The nearest grid line to 0.3 s is 0.5 s, so the right part starts at beat 1.
    const auto snapped = split_at(f.a, f.e, tracks_of({f.t0}), seconds{0.3}, false).first;
    EXPECT_EQ(lane_of(snapped, f.x, f.t0)[1].start_time, 1.0);
    const auto exact = split_at(f.a, f.e, tracks_of({f.t0}), seconds{0.3}, true).first;
    // Unsnapped, the cut stays at 0.3 s, which is 0.6 beats at 0.5 s a beat. The comparison allows
    // for rounding, as 0.3 and 0.6 have no exact binary form.
    EXPECT_DOUBLE_EQ(lane_of(exact, f.x, f.t0)[1].start_time, 0.6);
    // A track without a lane in the section gets an empty one.
    const auto other = split_at(f.a, f.e, tracks_of({f.t1}), seconds{0.3}, true).first;
    ASSERT_NE(other.sections.at(f.x).regions.find(f.t1), nullptr);
    EXPECT_TRUE(lane_of(other, f.x, f.t1).empty());
}

} // namespace
} // namespace osr::model
