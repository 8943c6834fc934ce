/*
 * Checks how picked regions are cut out of an arrangement, copied, and moved in time and between
 * tracks. A move takes the picked regions out, or copies them under new ids, and places them at
 * their new time; the tests follow the result through the lanes, the returned selection and the id
 * generator. A pick belongs to a timeline item while a region belongs to a section, so a section
 * shown twice can yield two picks of one region, which must still be moved or cut once.
 */
#include "osr/model/editor/region_moves.hpp"

#include "osr/model/editor/picks.hpp"
#include "osr/persist/algorithm.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

// Every region of the timeline picked, as select-all does: the region of the
// repeated section X is picked in items 0 and 2.
region_selection everything(const edit_fixture& f)
{
    pick_table all;
    for (std::int64_t t = 0; t < 2; ++t) {
        // Each call adds one track's picks to the table it is given, so the table is passed on
        // from track to track; 0 s to 8 s covers the whole timeline.
        all = expand_regions_selection(f.a, f.state, t, seconds{0}, seconds{8}, all);
    }
    return region_selection{all};
}

TEST(cut_regions, a_region_picked_in_two_items_is_removed_once)
{
    edit_fixture f;
    const auto sel = everything(f);
    ASSERT_EQ(sel.regions.size(), 3u);
    const auto cut = cut_regions(f.a, sel, f.state);
    EXPECT_TRUE(lane_of(cut.arrangement, f.x, f.t0).empty());
    EXPECT_TRUE(lane_of(cut.arrangement, f.y, f.t1).empty());
    // Cut regions are keyed by region id, so three picks give two entries, while picks keeps all
    // three.
    EXPECT_EQ(cut.regions.size(), 2u);
    EXPECT_EQ(cut.regions.at(f.rx), lane_of(f.a, f.x, f.t0)[0]);
    EXPECT_EQ(cut.picks.size(), 3u);
    // Both picks count for the cursor: the earliest is item 0's.
    EXPECT_EQ(cut.selection, (selection{cursor{tracks_of({f.t0, f.t1}), f.p(0, 1), 0}}));
}

TEST(cut_regions, empty_stale_and_outside_picks)
{
    edit_fixture f;
    const auto empty = cut_regions(f.a, region_selection{}, f.state);
    EXPECT_EQ(empty.selection, (selection{cursor{{}, time_pos{}, -1}}));
    EXPECT_TRUE(empty.picks.empty());
    EXPECT_EQ(empty.arrangement, f.a);

    // A pick on a track whose lane is empty is passed over.
    auto on_empty = make_pick(1, 0, f.t0, f.y, region_n(9), 0, 1);
    f.a.sections = f.a.sections.update(f.y, [&](section s) {
        s.regions = s.regions.set(f.t0, lane{});
        return s;
    });
    const auto passed = cut_regions(f.a, picks({on_empty}), f.state);
    EXPECT_EQ(passed.arrangement, f.a);
    // Nothing was cut, yet the cursor still goes to the pick's start, beat 0 of item 1.
    EXPECT_EQ(std::get<cursor>(passed.selection).time, f.p(1, 0));

    // A pick whose region is gone from a lane that holds others fails.
    auto stale = pick_of(f.a, f.items(), 1, 1, 0);
    stale.region_id = region_n(9);
    try {
        cut_regions(f.a, picks({stale}), f.state);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad region pick!!!");
    }

    // An item past the timeline puts the cursor at the zero position.
    auto real = pick_of(f.a, f.items(), 1, 1, 0);
    auto lost = on_empty;
    lost.item_index = 7;
    const auto zero = cut_regions(f.a, picks({real, lost}), f.state);
    // The lost pick's lane is empty, so no region lookup fails; but item 7 of three has no
    // position, and that outweighs the real pick's position for the cursor. The real region is
    // still cut.
    EXPECT_EQ(std::get<cursor>(zero.selection).time, time_pos{});
    EXPECT_TRUE(lane_of(zero.arrangement, f.y, f.t1).empty());
}

// A region selection turns into a cursor because its regions are gone; a cursor or a time range
// names no regions and comes back unchanged.
TEST(cut_selection, by_alternative)
{
    edit_fixture f;
    const selection c = cursor{tracks_of({f.t0}), f.p(0, 1), 0};
    const auto none = cut_selection(f.a, f.state, c);
    EXPECT_EQ(none.selection, c);
    EXPECT_TRUE(none.regions.empty());
    EXPECT_EQ(none.arrangement, f.a);

    const selection ts = time_selection{tracks_of({f.t0}), f.p(0, 0), f.p(0, 4), f.p(0, 0), 0};
    const auto range = cut_selection(f.a, f.state, ts);
    EXPECT_EQ(range.selection, ts);
    EXPECT_EQ(range.regions.size(), 1u);
    EXPECT_TRUE(lane_of(range.arrangement, f.x, f.t0).empty());

    const auto regions = cut_selection(f.a, f.state, selection{everything(f)});
    EXPECT_TRUE(std::holds_alternative<cursor>(regions.selection));
    EXPECT_EQ(regions.regions.size(), 2u);
}

TEST(copy_regions, advances_only_the_generator)
{
    edit_fixture f;
    const auto [copy, a] = copy_regions(f.a, everything(f));
    // One copy per pick: unlike a cut, a copy does not merge the two picks of X's region.
    EXPECT_EQ(copy.regions.size(), 3u);
    auto expected = f.a;
    // Taking over the new generator and then comparing whole arrangements shows that nothing else
    // differs.
    expected.generator = a.generator;
    EXPECT_EQ(a, expected);
    EXPECT_NE(a.generator, f.a.generator);
}

struct move_fixture : edit_fixture
{
    region_selection rx_in_0() const { return picks({pick_of(a, items(), 0, 0, 0)}); }

    // The distance is in seconds, measured from a grab at 1.0 s, so 0.25 means half a beat in X.
    // With no_snap true it is used as given. Mind the order: copy comes before no_snap here but
    // after it in move_regions.
    std::pair<arrangement, editor> move(const region_selection& sel, double by,
                                        std::int64_t from_track = 0, std::int64_t to_track = 0,
                                        bool copy = false, bool no_snap = true) const
    {
        return move_regions(a, e, sel, seconds{1.0}, seconds{1.0 + by}, from_track, to_track,
                            no_snap, copy);
    }
};

TEST(move_regions, moves_and_selects_the_placed_regions)
{
    move_fixture f;
    const auto [a, e] = f.move(f.rx_in_0(), 0.25);
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].id, f.rx);
    EXPECT_EQ(l[0].start_time, 1.5);
    const auto& sel = std::get<region_selection>(e.selection);
    ASSERT_EQ(sel.regions.size(), 1u);
    EXPECT_EQ(sel.regions.begin()->region_id, f.rx);
    EXPECT_EQ(sel.regions.begin()->start.count(), 1.5);
    EXPECT_FALSE(e.view.last_snap.has_value());
    EXPECT_EQ(e.timeline, f.e.timeline);

    // Onto its own place: cleared and placed again under its own id.
    const auto [same, _] = f.move(f.rx_in_0(), 0.0);
    EXPECT_EQ(same.sections.at(f.x), f.a.sections.at(f.x));
}

TEST(move_regions, a_move_that_splits_nothing_keeps_sharing_the_generator)
{
    // A history keeps every version: one that drew nothing must not carry a
    // generator state of its own.
    move_fixture f;
    const auto [a, e] = f.move(f.rx_in_0(), 0.25);
    EXPECT_EQ(a.generator, f.a.generator);
    EXPECT_TRUE(a.generator.shares_state_with(f.a.generator));
}

TEST(move_regions, a_copy_leaves_the_selected_regions)
{
    move_fixture f;
    const auto [a, e] = f.move(f.rx_in_0(), 1.0, 0, 0, true);
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].id, f.rx);
    EXPECT_NE(l[1].id, f.rx);
    // 1.0 s is two beats at 120 bpm, so the copy of the region at beat 1 starts at beat 3.
    EXPECT_EQ(l[1].start_time, 3.0);
    const auto& sel = std::get<region_selection>(e.selection);
    ASSERT_EQ(sel.regions.size(), 1u);
    EXPECT_EQ(sel.regions.begin()->region_id, l[1].id);
    EXPECT_NE(a.generator, f.a.generator);
}

TEST(move_regions, far_below_the_last_track_lands_on_one_new_track)
{
    move_fixture f;
    const auto [a, e] = f.move(f.rx_in_0(), 0.0, 0, 40);
    ASSERT_EQ(a.track_order.size(), 3u);
    EXPECT_EQ(lane_of(a, f.x, a.track_order[2]).size(), 1u);
    EXPECT_TRUE(lane_of(a, f.x, f.t0).empty());
    EXPECT_EQ(std::get<region_selection>(e.selection).regions.begin()->track_index, 2u);

    // Above the first track, before 0 s or after the timeline: gone.
    for (const auto& [by, to_track] :
         {std::pair{0.0, std::int64_t{-1}}, std::pair{-2.0, std::int64_t{0}},
          std::pair{7.6, std::int64_t{0}}}) {
        // The region starts at 0.5 s on track 0: track -1 does not exist, 0.5 - 2.0 lies before 0
        // s, and 0.5 + 7.6 = 8.1 s is past the 8 s timeline. It is cut and not placed, which
        // leaves an empty region selection.
        const auto [gone, ge] = f.move(f.rx_in_0(), by, 0, to_track);
        EXPECT_TRUE(lane_of(gone, f.x, f.t0).empty()) << by;
        EXPECT_TRUE(std::get<region_selection>(ge.selection).regions.empty()) << by;
    }
}

TEST(move_regions, snapping_keeps_the_snap_point)
{
    move_fixture f;
    f.e.view.grid_division = grid{4, {0, 0}}; // half-second lines in X
    // Its start from 0.5 s to 0.8 s snaps to the line at 1 s.
    const auto [a, e] = f.move(f.rx_in_0(), 0.3, 0, 0, false, false);
    EXPECT_EQ(lane_of(a, f.x, f.t0)[0].start_time, 2.0);
    ASSERT_TRUE(e.view.last_snap.has_value());
    EXPECT_EQ(*e.view.last_snap, f.p(0, 2));
}

TEST(move_regions, a_region_of_a_repeated_section_picked_twice)
{
    move_fixture f;
    const auto [a, e] = f.move(everything(f), 0.25);
    EXPECT_TRUE(lanes_are_sound(a));
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 1u);
    // One move of half a beat from beat 1; a second would give 2.0.
    EXPECT_EQ(l[0].start_time, 1.5);
    EXPECT_EQ(lane_of(a, f.y, f.t1)[0].start_time, 1.25);
    for (const auto& p : std::get<region_selection>(e.selection).regions) {
        EXPECT_EQ(lane_of(a, p.section_id, p.track_id).at(p.region_index).id, p.region_id);
    }
}

TEST(move_regions, a_one_region_move_touches_only_its_sections)
{
    move_fixture f;
    // More sections that the move must leave shared.
    for (std::uint64_t n = 10; n < 20; ++n) {
        section s;
        s.id = section_n(n);
        s.regions = s.regions.set(f.t0, lane_from({make_region(region_n(n), 0, 1)}));
        f.a.sections = f.a.sections.insert(s);
    }
    // Collects the numbers of the sections that differ between two versions. Added and removed
    // sections go in shifted by 100 or 200, so they cannot pass for changed ones and make the
    // comparison fail.
    const auto changed = [&](const arrangement& after) {
        std::set<std::uint64_t> ids;
        persist::diff(
            f.a.sections, after.sections, [&](const section& s) { ids.insert(s.id.w1 + 100); },
            [&](const section& s) { ids.insert(s.id.w1 + 200); },
            [&](const section&, const section& s) { ids.insert(s.id.w1); });
        return ids;
    };
    EXPECT_EQ(changed(f.move(f.rx_in_0(), 0.1).first), (std::set<std::uint64_t>{f.x.w1}));
    // 0.5 + 2.0 = 2.5 s falls in Y, so X loses the region and Y gains it; the move by 0.1 s stays
    // within X.
    EXPECT_EQ(changed(f.move(f.rx_in_0(), 2.0).first), (std::set<std::uint64_t>{f.x.w1, f.y.w1}));
}

} // namespace
} // namespace osr::model
