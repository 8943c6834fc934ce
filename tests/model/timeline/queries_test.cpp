/*
 * Checks what can be asked of a laid-out timeline: its length, the neighbours of a time, the
 * region at an index or a time, and the events in a span. The fixture builds one arrangement of
 * three sections, and the tests lay some of them out as timeline items, in the order of the ids
 * they give. Picks take both the arrangement and the items. The later tests change the arrangement
 * after a pick or the items were made, so the two may disagree, and lookups then have to cope with
 * regions and sections that have moved or gone.
 */
#include "osr/model/timeline/queries.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace osr::model {
namespace {

using namespace testing;

// Three sections of 4 beats (2 s) at 120 bpm:
//   1 (0-2 s): track 1: r1 beats 0-1, r2 beats 2-4, r3 from beat 3.995;
//   2 (2-4 s): track 1: r4 from beat 1 for 4 beats (sounds until 4.5 s);
//              track 2: r5 from beat 3.98;
//   3 (4-6 s): track 1: r6 beats 0-1.
struct queries : ::testing::Test
{
    arrangement_builder b;
    queries()
    {
        // make_region takes an id, a start in beats and a length in seconds. At 120 bpm a length
        // of 1 covers two beats, so make_region(2, 2, 1) sounds over beats 2-4.
        b.add_section(1, 4,
                      {{1, make_lane({make_region(1, 0, 0.5), make_region(2, 2, 1),
                                      make_region(3, 3.995, 0.1)})}});
        b.add_section(
            2, 4,
            {{1, make_lane({make_region(4, 1, 2)})}, {2, make_lane({make_region(5, 3.98, 0.1)})}});
        b.add_section(3, 4, {{1, make_lane({make_region(6, 0, 0.5)})}});
    }
    // done decides whether the timeline can finish: without it timeline_finished stays false even
    // at 100 s, and the last event is timeline_end instead of the final ones.
    timeline_state state(std::initializer_list<std::uint64_t> ids, bool done = false) const
    {
        auto s = initial_timeline(util::random_engine{}, b, ids_of(ids));
        s.done = done;
        return s;
    }
    // Collects the ids from the callback form of pick_timeline in the order they are offered. The
    // callback returns false to ask for the next region; true would end the walk after the first
    // id.
    std::vector<std::uint64_t> offered(const timeline_items& items, std::int64_t track, double from,
                                       double to) const
    {
        std::vector<std::uint64_t> ids;
        pick_timeline(b, items, track, seconds{from}, seconds{to}, [&](const timeline_pick& p) {
            ids.push_back(p.region_id.w0);
            return false;
        });
        return ids;
    }
};

TEST_F(queries, lengths)
{
    const timeline_items none;
    EXPECT_EQ(timeline_length(none).count(), 0.0);
    EXPECT_EQ(timeline_length_with_overhangs(none).count(), 0.0);
    // An empty timeline has length 0, so with done set it has already finished at 0 s.
    EXPECT_TRUE(timeline_finished(state({}, true), seconds{0.0}));

    const auto full = state({1, 2, 3}, true);
    EXPECT_EQ(timeline_length(full.items).count(), 6.0);
    // The last overhang ends before the last item does.
    EXPECT_EQ(timeline_length_with_overhangs(full.items).count(), 6.0);
    const auto tail = state({1, 2}, true);
    // r4 starts at 2.5 s and lasts 2 s, so it sounds 0.5 s past the last item's end at 4 s.
    EXPECT_EQ(timeline_length_with_overhangs(tail.items).count(), 4.5);
    // Finishing waits for the overhang, and the bound is inclusive: 4.4 s is too early, 4.5 s is
    // enough.
    EXPECT_FALSE(timeline_finished(tail, seconds{4.4}));
    EXPECT_TRUE(timeline_finished(tail, seconds{4.5}));
    EXPECT_FALSE(timeline_finished(state({1, 2}), seconds{100.0}));
}

TEST_F(queries, navigation)
{
    const auto items = state({1, 2, 3}).items;
    // A time on a boundary moves on to the following one, so 2.0 gives 4.0. Inside the last item
    // the answer is the end of the timeline, 6.0.
    EXPECT_EQ(timeline_next(items, seconds{2.0}).count(), 4.0);
    EXPECT_EQ(timeline_next(items, seconds{0.5}).count(), 2.0);
    EXPECT_EQ(timeline_next(items, seconds{5.0}).count(), 6.0);
    EXPECT_EQ(timeline_next({}, seconds{5.0}).count(), 0.0);
    // Goes to the start of the item before the one holding the time, not to the start of that item
    // itself: 3.0 lies in section 2 (2-4 s) and gives 0.0. In the first item the result stays at
    // 0.0.
    EXPECT_EQ(timeline_prev(items, seconds{4.0}).count(), 2.0);
    EXPECT_EQ(timeline_prev(items, seconds{3.0}).count(), 0.0);
    EXPECT_EQ(timeline_prev(items, seconds{5.0}).count(), 2.0);
    EXPECT_EQ(timeline_prev(items, seconds{1.0}).count(), 0.0);
    // The end is written as the last item's index with its full length in beats, not as beat 0 of
    // an index past the last.
    EXPECT_EQ(timeline_end_pos(items), (time_pos{sid(3), 2, audio::beats_t{4}}));
    EXPECT_EQ(timeline_end_pos({}), time_pos{});
    // Index 3 equals the number of items, so it counts as outside and gives the end iterator.
    EXPECT_EQ(timeline_item_at(items, time_pos{sid(3), 3, audio::beats_t{0}}), items.end());
}

TEST_F(queries, region_range_may_pass_the_section_end)
{
    const auto items = state({1, 2}).items;
    const auto item = items.begin() + 1;
    const auto& lane_of_r4 = *item->regions.find(tid(1));
    // The end stays at index 1, beat 5 (1 + 4), instead of being cut at beat 4 where the section
    // ends.
    const auto [from, to] = timeline_region_range(item, lane_of_r4, lane_of_r4.begin());
    EXPECT_EQ(from, (time_pos{sid(2), 1, audio::beats_t{1}}));
    EXPECT_EQ(to, (time_pos{sid(2), 1, audio::beats_t{5}}));
}

TEST_F(queries, items_at_a_time_come_with_their_tails)
{
    const auto items = state({1, 2, 3}).items;
    std::vector<std::size_t> visited;
    const auto record = [&](timeline_items_iterator it) {
        visited.push_back(item_index(it));
        return false;
    };
    // At 4.2 s section 3 holds the time and comes first; section 2 follows because of r4's tail.
    // Section 1 is left out, as r3 fell silent near 2.1 s.
    EXPECT_FALSE(for_each_timeline_item_at(items, seconds{4.2}, {}, record));
    EXPECT_EQ(visited, (std::vector<std::size_t>{2, 1}));
    visited.clear();
    // The set holds item indices to visit first, so item 1 now comes ahead of the item that holds
    // the time.
    for_each_timeline_item_at(items, seconds{4.2}, persist::set<std::size_t>{}.insert(1), record);
    EXPECT_EQ(visited, (std::vector<std::size_t>{1, 2}));
    visited.clear();
    // Past the end at 6 s the walk falls back to the last item, so the callback still gets one.
    for_each_timeline_item_at(items, seconds{9.0}, {}, record);
    EXPECT_EQ(visited, (std::vector<std::size_t>{2}));
    EXPECT_FALSE(for_each_timeline_item_at({}, seconds{0.0}, {}, record));
}

TEST_F(queries, the_hundredth_of_a_beat_rule)
{
    const auto items = state({1, 2}).items;
    // r3 starts 0.005 beat before its item's end, r5 0.02 beat before.
    EXPECT_TRUE(pick_timeline(b, items, 0, 0, 2).region_id.is_nil());
    // The three numbers are item, track and region index, counted from 0: section 2, second track,
    // first region. A pick by index leaves audio_id nil, while a pick by time fills it in.
    const auto r5 = pick_timeline(b, items, 1, 1, 0);
    EXPECT_EQ(r5.region_id, rid(5));
    EXPECT_TRUE(r5.audio_id.is_nil());
    EXPECT_EQ(r5.section_id, sid(2));
    EXPECT_EQ(r5.track_id, tid(2));
    // 1.999 s is beat 3.998: r2 is cut at 3.995 where r3 starts, and r3 itself starts too late to
    // be picked, so nothing is left. 3.995 s is beat 3.99 of section 2, just inside r5.
    EXPECT_TRUE(pick_timeline(b, items, 0, seconds{1.999}, {}).region_id.is_nil());
    EXPECT_EQ(pick_timeline(b, items, 1, seconds{3.995}, {}).region_id, rid(5));
}

TEST_F(queries, picks_by_indices_outside_give_picks_without_region)
{
    const auto items = state({1, 2}).items;
    // Item index 5 gives no section, but the track id is still resolved. item_index falls back to
    // 0, so it cannot tell a failed pick from one in the first item; the nil section_id can.
    const auto past = pick_timeline(b, items, 5, 0, 0);
    EXPECT_EQ(past.item_index, 0u);
    EXPECT_TRUE(past.section_id.is_nil());
    EXPECT_EQ(past.track_id, tid(1));
    const auto no_track = pick_timeline(b, items, 0, 7, 0);
    EXPECT_TRUE(no_track.track_id.is_nil());
    EXPECT_TRUE(no_track.region_id.is_nil());
    EXPECT_EQ(no_track.section_id, sid(1));
    // Negative indices may be passed and count as outside, just like region index 9 in a lane of
    // three.
    EXPECT_TRUE(pick_timeline(b, items, 0, -1, 0).region_id.is_nil());
    EXPECT_TRUE(pick_timeline(b, items, 0, 0, 9).region_id.is_nil());
    const auto r2 = pick_timeline(b, items, 0, 0, 1);
    EXPECT_EQ(r2.region_id, rid(2));
    EXPECT_EQ(r2.start.count(), 2.0);
    EXPECT_EQ(r2.end.count(), 3.995); // cut by r3
}

TEST_F(queries, picks_at_a_time_prefer_the_named_items)
{
    const auto items = state({1, 2, 3}).items;
    const auto r1 = pick_timeline(b, items, 0, seconds{0.2}, {});
    EXPECT_EQ(r1.region_id, rid(1));
    EXPECT_EQ(r1.audio_id, id<audio_file_tag>(1));
    // r6 (4-4.5 s) and the tail of r4 both sound at 4.2 s on this track. By default the item
    // holding the time wins; naming item 1 lets the tail win.
    EXPECT_EQ(pick_timeline(b, items, 0, seconds{4.2}, {}).region_id, rid(6));
    const auto tail =
        pick_timeline(b, items, 0, seconds{4.2}, persist::set<std::size_t>{}.insert(1));
    EXPECT_EQ(tail.region_id, rid(4));
    EXPECT_EQ(tail.item_index, 1u);
    // Nothing sounds: the pick keeps the last item visited.
    const auto gap = pick_timeline(b, items, 0, seconds{0.7}, {});
    // 0.7 s is beat 1.4, between r1, which ends at beat 1, and r2, which starts at beat 2.
    EXPECT_TRUE(gap.region_id.is_nil());
    EXPECT_EQ(gap.item_index, 0u);
    EXPECT_EQ(gap.section_id, sid(1));
}

TEST_F(queries, range_picks_offer_every_region_in_the_span)
{
    const auto items = state({1, 2, 3}).items;
    // A region that ends right where the span starts is left out: r1 ends at 0.5 s, so it is
    // missing from 0.5 and present from 0.4. r3 is offered here, although a pick by index or at a
    // single time passes it over.
    EXPECT_EQ(offered(items, 0, 0.5, 6.0), (std::vector<std::uint64_t>{2, 3, 4, 6}));
    EXPECT_EQ(offered(items, 0, 0.4, 6.0), (std::vector<std::uint64_t>{1, 2, 3, 4, 6}));
    // r3 still sounds at 2 s; r6 starts less than 0.01 beat before the end.
    EXPECT_EQ(offered(items, 0, 2.0, 4.004), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(offered(items, 0, 4.2, 6.0), (std::vector<std::uint64_t>{4, 6}));
    EXPECT_TRUE(offered(items, 5, 0.0, 6.0).empty());

    std::vector<std::uint64_t> first;
    // Returning true stops the walk, so r1 is the one id collected although five regions lie in
    // the span.
    pick_timeline(b, items, 0, seconds{0.0}, seconds{6.0}, [&](const timeline_pick& p) {
        first.push_back(p.region_id.w0);
        return true;
    });
    EXPECT_EQ(first, (std::vector<std::uint64_t>{1}));
}

TEST_F(queries, repicking_follows_the_region)
{
    auto items = state({1, 2, 3}).items;
    const auto pick = pick_timeline(b, items, 0, 0, 1); // r2
    ASSERT_EQ(pick.region_id, rid(2));
    EXPECT_EQ(repick_timeline(b, items, pick), pick);

    // Moved to a later index of the same lane.
    arrangement moved = b;
    // r7 goes in ahead of r2 and shifts it from index 1 to 2. The index in the old pick now
    // belongs to r7, so the region id has to decide.
    moved.sections = moved.sections.update(sid(1), [](section s) {
        s.regions =
            s.regions.set(tid(1), make_lane({make_region(1, 0, 0.5), make_region(7, 1, 0.25),
                                             make_region(2, 2, 1), make_region(3, 3.995, 0.1)}));
        return s;
    });
    const auto again = repick_timeline(moved, make_timeline_items(moved, ids_of({1, 2, 3})), pick);
    EXPECT_EQ(again.region_id, rid(2));
    EXPECT_EQ(again.region_index, 2u);

    // Deleted.
    arrangement deleted = b;
    deleted.sections = deleted.sections.update(sid(1), [](section s) {
        s.regions = s.regions.set(tid(1), make_lane({make_region(1, 0, 0.5)}));
        return s;
    });
    EXPECT_TRUE(repick_timeline(deleted, make_timeline_items(deleted, ids_of({1, 2, 3})), pick)
                    .region_id.is_nil());

    // Moved into the neighbouring section of the same track.
    const auto r6 = pick_timeline(b, items, 2, 0, 0);
    ASSERT_EQ(r6.region_id, rid(6));
    arrangement across = b;
    // r6 leaves section 3 and turns up at beat 3.5 of section 2, so the search must reach from the
    // pick's item 2 to item 1.
    across.sections = across.sections.update(sid(3), [](section s) {
        s.regions = {};
        return s;
    });
    across.sections = across.sections.update(sid(2), [](section s) {
        s.regions = s.regions.set(tid(1), make_lane({make_region(6, 3.5, 0.5)}));
        return s;
    });
    const auto found = repick_timeline(across, make_timeline_items(across, ids_of({1, 2, 3})), r6);
    EXPECT_EQ(found.region_id, rid(6));
    EXPECT_EQ(found.item_index, 1u);

    // Its item is gone.
    auto far = r6;
    // r6 itself still exists, but an item index outside the timeline gives the search no place to
    // start.
    far.item_index = 9;
    EXPECT_TRUE(repick_timeline(b, items, far).region_id.is_nil());
}

TEST_F(queries, events_between_two_times)
{
    const auto open = state({1, 2, 3});
    // A section already running when the span starts is reported with its own start time, 2.0,
    // which lies before 3.0. Section 3 starts at 4.0, after the span, and is absent.
    const auto from_second = get_timeline_events(open, b.a.sections, seconds{3.0}, seconds{3.5});
    ASSERT_EQ(from_second.size(), 1u);
    EXPECT_EQ(from_second[0],
              (timeline_event{2.0, timeline_event_kind::section_start, "section 2"}));
    EXPECT_TRUE(get_timeline_events(open, b.a.sections, seconds{0.0}, seconds{0.0}).empty());

    const auto all_open = get_timeline_events(open, b.a.sections, seconds{0.0}, seconds{10.0});
    ASSERT_EQ(all_open.size(), 4u);
    EXPECT_EQ(all_open.back(), (timeline_event{6.0, timeline_event_kind::timeline_end, ""}));

    const auto tail = state({1, 2}, true);
    // The span stops at 3.0 s, yet the end events at 4.0 and 4.5 s are given, as it reaches into
    // the last item. final_end marks the end of the items, final_overhang_end the end of r4's
    // tail.
    const auto all_done = get_timeline_events(tail, b.a.sections, seconds{0.0}, seconds{3.0});
    ASSERT_EQ(all_done.size(), 4u);
    EXPECT_EQ(all_done[2], (timeline_event{4.0, timeline_event_kind::final_end, ""}));
    EXPECT_EQ(all_done[3], (timeline_event{4.5, timeline_event_kind::final_overhang_end, ""}));
    EXPECT_TRUE(get_timeline_events(state({}), b.a.sections, seconds{0.0}, seconds{9.0}).empty());
}

TEST_F(queries, placeholders_and_removed_sections_never_throw)
{
    // Section 9 does not exist: a placeholder at 2 s between sections 1 and 2.
    const auto with_gap = state({1, 9, 2}, true);
    const auto& items = with_gap.items;
    // The placeholder keeps its index but takes no time, so section 2 still starts at 2 s and wins
    // the pick there.
    ASSERT_TRUE(items[1].section_id.is_nil());
    EXPECT_NO_THROW(pick_timeline(b, items, 1, 0, 0));
    EXPECT_EQ(pick_timeline(b, items, 0, seconds{2.0}, {}).section_id, sid(2));
    EXPECT_EQ(pick_timeline(b, items, 0, seconds{3.0}, {}).region_id, rid(4));
    EXPECT_EQ(offered(items, 0, 0.0, 10.0), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    const auto events = get_timeline_events(with_gap, b.a.sections, seconds{0.0}, seconds{10.0});
    // Two section starts and two end events; the placeholder adds none.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].time, 2.0);
    EXPECT_EQ(events[1].name, "section 2");

    // Items built before a section was deleted.
    arrangement without = b;
    without.sections = without.sections.erase(sid(2));
    // These items were laid out from b and still name section 2, which the changed arrangement no
    // longer has.
    const auto old_items = state({1, 2, 3}).items;
    EXPECT_NO_THROW(pick_timeline(without, old_items, 1, 0, 0));
    EXPECT_NO_THROW(pick_timeline(without, old_items, 0, seconds{3.0}, {}));
    EXPECT_NO_THROW(offered(old_items, 0, 0.0, 6.0));
    // Item index 1 is valid, but its section is gone, so the region id has nothing to be looked up
    // in there.
    timeline_pick p;
    p.item_index = 1;
    p.region_id = rid(4);
    EXPECT_NO_THROW(repick_timeline(without, old_items, p));
    EXPECT_NO_THROW(
        get_timeline_events(state({1, 2, 3}), without.sections, seconds{0.0}, seconds{9.0}));
}

} // namespace
} // namespace osr::model
