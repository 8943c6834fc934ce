/*
 * Checks positions written as a section id, an item index and beats, and how they convert to and
 * from seconds. The items give each index its start time and tempo, so conversions and arithmetic
 * need them passed in. An index outside the items gives a default position, zero seconds or the
 * end iterator instead of an error.
 */
#include "osr/model/timeline/time_pos.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace testing;

// Items at 0-2 s (120 bpm, 4 beats) and 2-5 s (60 bpm, 3 beats).
struct positions : ::testing::Test
{
    arrangement_builder b;
    timeline_items items;
    positions()
    {
        b.add_section(1, 4).add_section(2, 3, {}, 60.0);
        items = make_timeline_items(b, ids_of({1, 2}));
    }
    static time_pos at(std::uint64_t section, std::size_t index, double beats)
    {
        return {sid(section), index, audio::beats_t{beats}};
    }
};

TEST_F(positions, no_items_convert_to_zero)
{
    // With no items to measure in, both directions fall back to zero values.
    const timeline_items none;
    EXPECT_EQ(time_pos::from_seconds(none, seconds{3.0}), time_pos{});
    EXPECT_EQ(at(1, 0, 2).to_seconds(none).count(), 0.0);
}

TEST_F(positions, seconds_become_an_item_and_beats)
{
    struct
    {
        double t;
        time_pos expected;
    } cases[] = {{2.0, at(2, 1, 0)}, {1.0, at(1, 0, 2)}, {6.0, at(2, 1, 4)}, {-1.0, at(1, 0, -2)}};
    // A shared boundary belongs to the later item, so 2.0 s is beat 0 of item 1. Times outside run
    // on in the nearest item: 6.0 s is beat 4 of a three-beat item, -1.0 s is beat -2.
    for (const auto& c : cases) {
        EXPECT_EQ(time_pos::from_seconds(items, seconds{c.t}), c.expected) << c.t;
        EXPECT_EQ(c.expected.to_seconds(items).count(), c.t);
    }
}

TEST_F(positions, edges_normalise_within_a_thousandth_of_a_beat)
{
    // Just under 0.001 beat counts as the edge and becomes the previous item's end; 0.001 itself
    // does not.
    EXPECT_EQ(at(2, 1, 0.0005).section_edge_prev(items), at(1, 0, 4));
    EXPECT_EQ(at(2, 1, 0.001).section_edge_prev(items), at(2, 1, 0.001));
    EXPECT_EQ(at(1, 0, 4).section_edge_next(items), at(2, 1, 0));
    // The last item has no successor, so its end stays. Index 2, one past the last, becomes that
    // end, while index 3 is left alone.
    EXPECT_EQ(at(2, 1, 3).section_edge_next(items), at(2, 1, 3));
    EXPECT_EQ(at(0, 2, 0).section_edge_prev(items), at(2, 1, 3));
    EXPECT_EQ(at(1, 0, 0).section_edge_prev(items), at(1, 0, 0));
    EXPECT_EQ(at(0, 3, 0).section_edge_prev(items), at(0, 3, 0));
}

TEST_F(positions, arithmetic_goes_through_seconds)
{
    // Beat 2 at 120 bpm is 1 s, and 1 s + 1 s falls on the start of item 1.
    EXPECT_EQ(at(1, 0, 2).add(items, at(1, 0, 2)), at(2, 1, 0));
    // Index 9 is outside and counts as 0 s.
    EXPECT_EQ(at(0, 9, 1).add(items, seconds{1.5}), time_pos::from_seconds(items, seconds{1.5}));
    EXPECT_EQ(at(2, 1, 1).sub(items, seconds{1.0}), at(2, 1, 0));
    EXPECT_EQ(at(2, 1, 1).sub(items, at(1, 0, 2)), at(2, 1, 0));
    EXPECT_EQ(at(1, 0, 2).distance(items, at(2, 1, 1)).count(), 2.0);
}

TEST_F(positions, section_factories_check_the_index)
{
    EXPECT_EQ(time_pos::section_begin(items, 1, audio::beats_t{1}), at(2, 1, 1));
    EXPECT_EQ(time_pos::section_begin(items, 2, audio::beats_t{1}), time_pos{});
    EXPECT_EQ(time_pos::section_end(items, 0), at(1, 0, 4));
    EXPECT_EQ(time_pos::section_end(items, 5), time_pos{});
    EXPECT_EQ(time_pos::section_end(items.begin() + 1), at(2, 1, 3));
    EXPECT_EQ(time_pos::section_begin(items.begin(), audio::beats_t{2}), at(1, 0, 2));
}

TEST_F(positions, the_item_at_a_time)
{
    EXPECT_EQ(item_index(timeline_item_at(items, seconds{2.0})), 1u);
    // The first flag lets an item hold its own end, so 2.0 s goes to item 0.
    EXPECT_EQ(item_index(timeline_item_at(items, seconds{2.0}, {true, false})), 0u);
    EXPECT_EQ(timeline_item_at(items, seconds{5.0}), items.end());
    EXPECT_EQ(timeline_item_at(items, time_pos{sid(1), 2, audio::beats_t{0}}), items.end());
    // The index decides; the section id, 9 here, is not compared.
    EXPECT_EQ(item_index(timeline_item_at(items, at(9, 1, 0))), 1u);
}

TEST(timeline_positions, an_item_holds_a_time_while_its_tail_sounds)
{
    arrangement_builder b;
    // Section 1 (0-2 s) has a region sounding until 2.5 s.
    b.add_section(1, 4, {{1, make_lane({make_region(1, 3, 1)})}}).add_section(2, 4);
    const auto items = make_timeline_items(b, ids_of({1, 2}));
    // The second flag counts tails, so item 0 keeps 2.2 s until its region ends.
    EXPECT_EQ(item_index(timeline_item_at(items, seconds{2.2}, {false, true})), 0u);
    EXPECT_EQ(item_index(timeline_item_at(items, seconds{2.2}, {false, false})), 1u);
    // An item carrying an earlier, shorter tail still holds its own span.
    EXPECT_EQ(item_index(timeline_item_at(items, seconds{3.0}, {false, true})), 1u);
}

TEST_F(positions, picks_convert_through_their_item)
{
    timeline_pick pick;
    pick.item_index = 1;
    pick.start = audio::beats_t{1};
    pick.end = audio::beats_t{2};
    // Item 1 starts at 2 s and runs at 60 bpm, so beats 1-2 are 3.0-4.0 s.
    EXPECT_EQ(pick.range(items), std::make_pair(seconds{3.0}, seconds{4.0}));
    EXPECT_EQ(pick.duration(items).count(), 1.0);
    EXPECT_EQ(pick.start_time_pos(items), at(2, 1, 1));
    EXPECT_EQ(pick.end_time_pos(items), at(2, 1, 2));
    pick.item_index = 7;
    EXPECT_EQ(pick.range(items), std::make_pair(seconds{0.0}, seconds{0.0}));
    EXPECT_EQ(pick.duration(items).count(), 0.0);
    EXPECT_EQ(pick.start_time_pos(items), time_pos{});
}

} // namespace
} // namespace osr::model
