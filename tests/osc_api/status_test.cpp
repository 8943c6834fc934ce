// The status value, the slot and the tick's decision.
#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/osc_api/status.hpp"
#include "tests/osc_api/fixture.hpp"
#include "tests/support/alloc_scope.hpp"

#include <gtest/gtest.h>

namespace osr::osc_api {
namespace {

using namespace testing;
using seconds = std::chrono::duration<double>;

// Items 0..8 s (section A) and 8..16 s (section B), or as given.
model::timeline_state two_items(std::uint64_t second = 2)
{
    model::timeline_state t;
    model::timeline_item a;
    a.section_id = sid(1);
    a.start = seconds(0.0);
    a.end = seconds(8.0);
    model::timeline_item b;
    b.section_id = sid(second);
    b.start = seconds(8.0);
    b.end = seconds(16.0);
    t.items = t.items.push_back(a).push_back(b);
    return t;
}

TEST(make_status, current_and_next_item_by_play_status)
{
    const auto arrangement = make_app().arrangement; // sections A..D
    const auto t = two_items();
    struct row
    {
        const char* name;
        bool playing;
        double position;
        unsigned long index;
        float start, end;
        std::uint64_t section, next; // 0: nil
        const char *section_name, *next_name;
    };
    const row rows[] = {
        {"stopped inside the second", false, 12.0, 0, 8.0f, 16.0f, 2, 0, "B", ""},
        {"stopped at the first's end", false, 8.0, 0, 8.0f, 16.0f, 2, 0, "B", ""},
        {"stopped in the first", false, 7.999, 1, 0.0f, 8.0f, 1, 2, "A", "B"},
        {"stopped after the last", false, 16.0, 0, 0.0f, 0.0f, 0, 0, "", ""},
        {"playing: the index's item holds the position", true, 9.0, 1, 8.0f, 16.0f, 2, 0, "B", ""},
        // The index published before the position caught up, or after.
        {"playing: a lagging index gives way", true, 12.0, 0, 8.0f, 16.0f, 2, 0, "B", ""},
        {"playing: an index ahead gives way", true, 1.0, 1, 0.0f, 8.0f, 1, 2, "A", "B"},
        {"playing: an index past the items gives way", true, 1.0, 2, 0.0f, 8.0f, 1, 2, "A", "B"},
        {"playing past the items", true, 16.5, 1, 0.0f, 0.0f, 0, 0, "", ""},
        {"paused follows the position", false, 9.0, 0, 8.0f, 16.0f, 2, 0, "B", ""},
    };
    for (const auto& r : rows) {
        const auto s = make_status(r.playing, seconds(r.position), r.index, arrangement, t);
        EXPECT_EQ(s.playing, r.playing ? 1 : 0) << r.name;
        EXPECT_EQ(s.position, static_cast<float>(r.position)) << r.name;
        EXPECT_EQ(s.start, r.start) << r.name;
        EXPECT_EQ(s.end, r.end) << r.name;
        EXPECT_EQ(s.section, r.section ? sid(r.section) : util::uuid_for<model::section>{})
            << r.name;
        EXPECT_EQ(s.next_section, r.next ? sid(r.next) : util::uuid_for<model::section>{})
            << r.name;
        EXPECT_EQ(s.section_name, r.section_name) << r.name;
        EXPECT_EQ(s.next_section_name, r.next_name) << r.name;
    }
}

TEST(make_status, edge_values)
{
    const auto arrangement = make_app().arrangement;
    // No items at all.
    const auto empty = make_status(false, seconds(3.0), 0, arrangement, model::timeline_state{});
    EXPECT_EQ(empty, (status{0, 3.0f, 0, 0, {}, {}, "", ""}));
    // A section the arrangement lacks: its identifier, an empty name.
    const auto missing = make_status(false, seconds(1.0), 0, arrangement, two_items(77));
    EXPECT_EQ(missing.next_section, sid(77));
    EXPECT_EQ(missing.next_section_name, "");
    // The nearest float.
    const double p = 0.1;
    EXPECT_EQ(make_status(false, seconds(p), 0, arrangement, two_items()).position, 0.1f);
}

// The player counts frames: where the second item's start rounds down to a
// frame, that frame is the second item's first, and a status paused there
// names the second item, as the player's index does.
TEST(make_status, a_position_on_an_items_first_frame_lies_in_that_item)
{
    const auto arrangement = make_app().arrangement;
    const double rate = 44100.0;
    const double first_frame = 352800.0; // 8 s
    auto t = two_items();
    auto a = t.items[0];
    auto b = t.items[1];
    a.end = b.start = seconds((first_frame + 0.4) / rate);
    t.items = model::timeline_items{}.push_back(a).push_back(b);
    const auto on_join = seconds(first_frame / rate);
    const auto before_join = seconds((first_frame - 1.0) / rate);
    struct row
    {
        const char* name;
        bool playing;
        seconds position;
        unsigned long index;
        double rate;
        std::uint64_t section;
    };
    const row rows[] = {
        {"paused on the join's frame", false, on_join, 1, rate, 2},
        {"paused on it, whatever the index", false, on_join, 0, rate, 2},
        {"playing on it", true, on_join, 1, rate, 2},
        {"playing on it, a lagging index", true, on_join, 0, rate, 2},
        {"paused a frame before", false, before_join, 1, rate, 1},
        {"without a rate, by seconds", false, on_join, 1, 0.0, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(make_status(r.playing, r.position, r.index, arrangement, t, r.rate).section,
                  sid(r.section))
            << r.name;
}

status at(float position)
{
    status s;
    s.position = position;
    return s;
}

TEST(status_slot, one_tick_sends_the_latest_and_only_a_change)
{
    status_slot slot(status_ptr::make(status{}));
    auto last = status_ptr::make(status{});
    EXPECT_FALSE(take_changed(slot, last)) << "all zero equals all zero";

    // Two changes in one tick: the second only.
    slot.store(at(1.0f));
    slot.store(at(2.0f));
    auto sent = take_changed(slot, last);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->position, 2.0f);
    EXPECT_EQ(last, sent);
    EXPECT_FALSE(take_changed(slot, last)) << "the same node";

    // A change and a change back: an equal node, nothing to send.
    slot.store(at(3.0f));
    slot.store(at(2.0f));
    EXPECT_FALSE(take_changed(slot, last));

    // A NaN equals nothing, so it is sent each time it is stored anew.
    slot.store(at(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(take_changed(slot, last));
}

TEST(status_slot, an_idle_tick_allocates_nothing)
{
    status_slot slot(status_ptr::make(at(1.0f)));
    auto last = status_ptr::make(at(1.0f)); // equal, not the same node
    EXPECT_FALSE(take_changed(slot, last));
    {
        test::no_alloc_scope scope;
        for (int i = 0; i < 100; ++i)
            EXPECT_FALSE(take_changed(slot, last));
    }
}

TEST(status_slot, nodes_are_released_by_their_last_holder)
{
    status_slot slot(status_ptr::make(at(1.0f)));
    auto held = slot.load();
    slot.store(at(2.0f)); // the slot drops its reference; `held` keeps the node
    EXPECT_EQ(held->position, 1.0f);
    auto copy = held;
    held = status_ptr{};
    EXPECT_EQ(copy->position, 1.0f);
}

} // namespace
} // namespace osr::osc_api
