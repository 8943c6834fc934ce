#include "osr/model/editor/place_regions.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace osr::model {
namespace {

using namespace test;

// Places one record picked at item `item`, beats [start, end), on track 0.
struct place_fixture : edit_fixture
{
    persist::table<region> records;

    timeline_pick record(region r, std::size_t item, std::size_t track_index)
    {
        const auto& it = items()[item];
        const double start = r.start_time;
        const double end = start + r.duration_raw * it.bpm / 60.0;
        records = records.insert(r);
        return make_pick(item, track_index, a.track_order[track_index], it.section_id, r.id, start,
                         end);
    }

    std::pair<arrangement, std::vector<timeline_pick>>
    place(std::vector<timeline_pick> ps, double offset, std::int64_t track_offset = 0)
    {
        return place_regions(a, e, records, std::move(ps), state, seconds{offset}, track_offset);
    }
};

TEST(place_regions, nothing_to_place)
{
    place_fixture f;
    const auto [a, placed] = f.place({}, 1.0);
    EXPECT_EQ(a, f.a);
    EXPECT_TRUE(placed.empty());
}

TEST(place_regions, a_move_to_before_the_timeline_start_cuts_the_head)
{
    place_fixture f;
    // Two seconds at beat 0 of item 0, fades of 0.5 s in and 1.5 s out, moved
    // to start at -0.5 s.
    const auto r = make_region(region_n(7), 0.0, 2.0, 0.5, 1.5);
    const auto [a, placed] = f.place({f.record(r, 0, 0)}, -0.5);
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(placed.size(), 1u);
    // It covered the fixture's region, which leaves.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].id, r.id);
    EXPECT_EQ(l[0].start_time, 0.0);
    EXPECT_EQ(l[0].duration_raw, 1.5);
    EXPECT_EQ(l[0].buffer_start, 0.5);
    EXPECT_EQ(l[0].fade_in_duration, 0.5);
    EXPECT_EQ(l[0].fade_out_duration, 1.0);
    EXPECT_EQ(placed[0].start.count(), 0.0);
    EXPECT_EQ(placed[0].end.count(), 3.0);
    EXPECT_EQ(placed[0].region_index, 0u);
}

TEST(place_regions, regions_that_cannot_be_placed_are_dropped)
{
    place_fixture f;
    const auto r = make_region(region_n(7), 1.0, 0.25);
    const auto pick = f.record(r, 0, 0);
    // Ending before 0 s: gone, and the target track exists all the same.
    EXPECT_TRUE(f.place({pick}, -1.0).second.empty());
    // A target above the first track.
    const auto [above, none] = f.place({pick}, 0.0, -1);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(above, f.a);
    // Past the end of the timeline (8 s), with the later picks of its track.
    const auto late = f.record(make_region(region_n(8), 3.0, 0.25), 0, 0);
    EXPECT_TRUE(f.place({pick, late}, 7.9).second.empty());
    // Items beyond the source timeline count from 0 s.
    auto lost = pick;
    lost.item_index = 9;
    const auto [a, placed] = f.place({lost}, 0.5);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].start.count(), 1.0);
}

TEST(place_regions, missing_target_tracks_are_appended)
{
    place_fixture f;
    const auto p0 = f.record(make_region(region_n(7), 3.0, 0.25), 0, 0);
    const auto p1 = f.record(make_region(region_n(8), 3.0, 0.25), 0, 1);
    const auto [a, placed] = f.place({p0, p1}, 0.0, 3);
    ASSERT_EQ(a.track_order.size(), 5u);
    ASSERT_EQ(placed.size(), 2u);
    for (const auto& p : placed) {
        EXPECT_EQ(p.track_id, a.track_order[p.track_index]);
        EXPECT_GE(p.track_index, 3u);
        EXPECT_EQ(lane_of(a, f.x, p.track_id).size(), 1u);
    }
}

TEST(place_regions, two_picks_of_one_record_get_two_identifiers)
{
    place_fixture f;
    const auto r = make_region(region_n(7), 3.0, 0.25);
    const auto in0 = f.record(r, 0, 0);
    auto in2 = in0;
    in2.item_index = 2;
    // Both land in the shared section at the same beats: the second clears the
    // first and takes a fresh identifier.
    const auto [a, placed] = f.place({in0, in2}, 0.0);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].region_id, r.id);
    EXPECT_NE(placed[1].region_id, r.id);
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].id, f.rx);
    EXPECT_EQ(l[1].id, placed[1].region_id);
    EXPECT_TRUE(lanes_are_sound(a));
}

TEST(place_regions, across_sections_at_the_destination_tempo)
{
    place_fixture f;
    const auto r = make_region(region_n(7), 3.0, 0.25); // 1.5 s
    const auto [a, placed] = f.place({f.record(r, 0, 0)}, 1.0);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].item_index, 1u);
    EXPECT_EQ(placed[0].section_id, f.y);
    // Y plays at 60 bpm: 0.5 s in is half a beat, the length stays 0.25 s.
    EXPECT_EQ(placed[0].start.count(), 0.5);
    EXPECT_EQ(placed[0].end.count(), 0.75);
    // Y had no lane on track 0.
    const auto l = lane_of(a, f.y, f.t0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].duration_raw, 0.25);
}

TEST(place_regions, a_start_just_before_an_item_end_goes_into_the_next_item)
{
    place_fixture f;
    const auto r = make_region(region_n(7), 0.0, 0.25);
    // Item 0 ends at 2 s; 0.004 beats before it at 120 bpm is 0.002 s.
    const auto [a, placed] = f.place({f.record(r, 0, 0)}, 1.998);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].item_index, 1u);
    EXPECT_LT(placed[0].start.count(), 0.0);
}

TEST(place_regions, placing_over_regions_clears_exactly_the_covered_range)
{
    place_fixture f;
    // Over the second half of the fixture's region (beats 1-2 of item 0).
    const auto r = make_region(region_n(7), 1.5, 0.5);
    const auto [a, placed] = f.place({f.record(r, 0, 0)}, 0.0);
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].id, f.rx);
    EXPECT_EQ(l[0].duration_raw, 0.25);
    EXPECT_EQ(l[1].id, r.id);
    EXPECT_EQ(placed[0].region_index, 1u);
}

// Many picks into one lane are placed into a copy of it; placing them one
// call at a time writes the lane itself each time. Both give the same
// arrangement, picks and draws.
TEST(place_regions, a_run_into_one_lane_places_as_the_picks_one_at_a_time)
{
    struct placed_record
    {
        double start;  // beats into item 0
        double length; // seconds
        std::size_t track;
    };
    // Over and around the fixture's region at beats 1-2 of X on track 0, one
    // spanning it, one at the item's end, and a few on track 1.
    const std::vector<placed_record> records = {
        {0.0, 0.25, 0}, {0.5, 0.5, 0},  {0.75, 0.125, 0}, {1.25, 0.125, 0}, {1.0, 0.75, 0},
        {2.0, 0.25, 0}, {3.5, 0.25, 0}, {3.999, 0.5, 0},  {0.0, 0.5, 1},    {1.0, 0.25, 1},
        {2.0, 0.25, 1}, {3.0, 1.0, 1},  {2.5, 0.125, 1},
    };
    const struct
    {
        const char* name;
        double offset;
        std::int64_t track_offset;
    } cases[] = {
        {"in place", 0.0, 0},
        {"later, over the item's end", 0.75, 0},
        {"earlier, partly before the timeline", -0.6, 0},
        {"onto the next tracks", 0.3, 1},
    };
    for (const auto& c : cases) {
        place_fixture f;
        std::vector<timeline_pick> picks;
        for (std::size_t k = 0; k < records.size(); ++k) {
            const auto& r = records[k];
            picks.push_back(f.record(make_region(region_n(10 + k), r.start, r.length), 0, r.track));
        }
        // One pick's record is missing: it is dropped either way.
        picks.push_back(make_pick(0, 0, f.t0, f.x, region_n(99), 1.0, 2.0));

        const auto [together, placed] = f.place(picks, c.offset, c.track_offset);

        arrangement one_by_one = f.a;
        std::vector<timeline_pick> placed_one_by_one;
        for (const auto& p : sort_picks_to_insert(f.items(), picks)) {
            auto [next, placed_now] = place_regions(one_by_one, f.e, f.records, {p}, f.state,
                                                    seconds{c.offset}, c.track_offset);
            one_by_one = std::move(next);
            placed_one_by_one.insert(placed_one_by_one.end(), placed_now.begin(), placed_now.end());
        }
        EXPECT_EQ(together, one_by_one) << c.name;
        EXPECT_EQ(placed, placed_one_by_one) << c.name;
        EXPECT_EQ(together.generator.get(), one_by_one.generator.get()) << c.name;
        EXPECT_GE(placed.size(), 8u) << c.name;
    }
}

TEST(sort_picks_to_insert, by_track_id_then_start_seconds)
{
    edit_fixture f;
    const auto late = make_pick(2, 0, f.t0, f.x, region_n(1), 0, 1);  // 6 s
    const auto early = make_pick(1, 0, f.t0, f.y, region_n(2), 1, 2); // 3 s
    const auto other = make_pick(0, 1, f.t1, f.x, region_n(3), 0, 1);
    EXPECT_EQ(sort_picks_to_insert(f.items(), {other, late, early}),
              (std::vector{early, late, other}));
}

TEST(sort_picks_to_insert, picks_in_the_order_a_cut_leaves_them_sort_as_any_others)
{
    // Three items on two tracks, each lane from its end and later items
    // first, as a cut leaves them; reversed and rotated they sort the same.
    edit_fixture f;
    std::vector<timeline_pick> cut_order;
    for (std::size_t item = 3; item-- > 0;) {
        for (std::size_t t = 0; t < 2; ++t) {
            for (std::size_t k = 4; k-- > 0;) {
                cut_order.push_back(make_pick(item, t, f.a.track_order[t],
                                              f.items()[item].section_id,
                                              region_n(cut_order.size()), 0.5 * k, 0.5 * k + 0.25));
            }
        }
    }
    auto shuffled = cut_order;
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
    const auto sorted = sort_picks_to_insert(f.items(), cut_order);
    EXPECT_EQ(sort_picks_to_insert(f.items(), shuffled), sorted);
    for (std::size_t k = 1; k < sorted.size(); ++k) {
        const auto& x = sorted[k - 1];
        const auto& y = sorted[k];
        EXPECT_TRUE(x.track_id < y.track_id ||
                    (x.track_id == y.track_id &&
                     x.to_seconds(f.items(), x.start) < y.to_seconds(f.items(), y.start)))
            << k;
    }
    // Two picks starting at one time on one track are left to the sort.
    auto twice = cut_order;
    auto again = twice[2];
    again.region_id = region_n(99);
    twice.insert(twice.begin() + 3, again);
    auto reordered = twice;
    std::rotate(reordered.begin(), reordered.begin() + 1, reordered.end());
    const auto with_twice = sort_picks_to_insert(f.items(), twice);
    EXPECT_EQ(with_twice.size(), twice.size());
    EXPECT_TRUE(std::is_permutation(with_twice.begin(), with_twice.end(), twice.begin()));
}

} // namespace
} // namespace osr::model
