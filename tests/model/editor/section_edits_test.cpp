/*
 * Checks the edits that move, add, reorder, split, join and fit sections or make one from a time
 * range, and the naming of new sections. A test builds a small arrangement with section_fixture or
 * a fixture derived from it, calls update with an action, and reads the timeline, section order,
 * lanes and transition probabilities from the returned pair. Timelines are compared as section
 * numbers, where 0 stands for a section the edit created. Where the timeline is shortened without
 * a refresh(), the editor still lists items the arrangement has lost. Two join tests compare with
 * walked_join, which repeats the join region by region from the same random sequence.
 */
#include "osr/model/editor/edit_sections.hpp"

#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/section_names.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "tests/support/log_capture.hpp"

#include "section_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;
using numbers_t = std::vector<std::uint64_t>;

// insert returns a new set and leaves the old one as it was, so its result is assigned back. The
// order of the indices is of no account, which the copying test uses by passing 2, 1.
persist::set<std::size_t> index_set(std::initializer_list<std::size_t> indices)
{
    persist::set<std::size_t> s;
    for (auto i : indices) {
        s = s.insert(i);
    }
    return s;
}

// The first and last selected items on the editor's timeline. Something must be selected: front()
// and back() of an empty vector are undefined. Gaps between the two go unnoticed.
std::pair<std::size_t, std::size_t> selected_items(const editor& e)
{
    const auto v = sorted_section_selection(e.selection, e.timeline);
    return {v.front(), v.back()};
}

TEST(section_edits, labels)
{
    // An empty arrangement is enough, since none of these labels names a section.
    const arrangement a;
    EXPECT_EQ(describe(move_sections_action{}, a), "Move sections");
    EXPECT_EQ(describe(split_section_action{}, a), "Split section");
    EXPECT_EQ(describe(join_sections_action{}, a), "Join sections");
    EXPECT_EQ(describe(add_new_section_action{true}, a), "Add section");
    EXPECT_EQ(describe(reorder_sections_action{}, a), "Reorder sections");
    EXPECT_EQ(describe(create_section_from_selection_action{}, a), "Create section from selection");
    EXPECT_EQ(describe(fit_sections_to_contents_action{}, a), "Fit section to contents");
}

TEST(section_edits, moving_items)
{
    // `to` is a gap counted before the dragged items are taken out, so the dragged items in front
    // of it are subtracted. Forward: 4 minus 2 puts sections 2 and 3 at index 2 of the remaining
    // 1, 4, 5. Around the drop: of items 1 and 4, item 1 lies before gap 3, so both land from
    // index 3 - 1 = 2 on.
    struct
    {
        const char* name;
        numbers_t timeline;
        std::size_t from, to;
        std::initializer_list<std::size_t> indices;
        numbers_t expected;
        std::size_t first, last;
    } cases[] = {
        {"forward", {1, 2, 3, 4, 5}, 1, 4, {1, 2}, {1, 4, 2, 3, 5}, 2, 3},
        {"backward", {1, 2, 3, 4, 5}, 1, 0, {1, 2}, {2, 3, 1, 4, 5}, 0, 1},
        // Dragged items on both sides of the drop: only those before it count.
        {"around the drop", {1, 2, 3, 4, 5, 6}, 1, 3, {1, 4}, {1, 3, 2, 5, 4, 6}, 2, 3},
    };
    for (const auto& c : cases) {
        section_fixture f({}, 6);
        // The fixture makes six sections; the case's items are then placed by hand, so refresh()
        // has to follow before the edit.
        f.a.timeline.ids = {};
        for (auto n : c.timeline) {
            f.a.timeline.ids = f.a.timeline.ids.push_back(section_n(n));
        }
        f.refresh();
        const auto [a, e] =
            update(f.a, f.e, move_sections_action{c.from, c.to, index_set(c.indices), false});
        EXPECT_EQ(section_fixture::numbers(a.timeline.ids), c.expected) << c.name;
        EXPECT_EQ(selected_items(e), std::pair(c.first, c.last)) << c.name;
    }
}

TEST(section_edits, moves_that_change_nothing)
{
    section_fixture f({1, 2, 3, 4, 5});
    // In turn: an item dropped on itself, no dragged items, a drop inside the dragged block, and
    // the same drop as a copy. Even the copy inserts nothing there.
    for (const auto& act :
         {move_sections_action{1, 1, index_set({1}), false}, move_sections_action{1, 3, {}, false},
          move_sections_action{1, 2, index_set({1, 2}), false},
          move_sections_action{1, 2, index_set({1, 2}), true}}) {
        EXPECT_EQ(update(f.a, f.e, act), std::pair(f.a, f.e));
    }
}

TEST(section_edits, a_copying_move_inserts_and_selects_the_copies)
{
    section_fixture f({1, 2, 3, 4, 5});
    f.transition(1, 2, 40.0f);
    // Nothing is taken out when copying, so the drop index 4 is used as it stands and the copies
    // become items 4 and 5. They follow timeline order, although the indices are given as 2, 1:
    // the first copy has section 2's incoming transition.
    const auto [a, e] = update(f.a, f.e, move_sections_action{2, 4, index_set({2, 1}), true});
    const auto n = section_fixture::numbers(a.timeline.ids);
    EXPECT_EQ(n, (numbers_t{1, 2, 3, 4, 0, 0, 5}));
    // "S2" counts up past the names in use; the second copy sees the first.
    EXPECT_EQ(a.sections.at(a.timeline.ids[4]).name, "S6");
    EXPECT_EQ(a.sections.at(a.timeline.ids[5]).name, "S7");
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{4}, std::size_t{5}));
    // Incoming transitions are copied too.
    EXPECT_EQ(f.current_form(a).transition_probabilities.at({section_n(1), a.timeline.ids[4]}),
              40.0f);
}

TEST(section_edits, adding_a_section)
{
    section_fixture empty({});
    auto [a, e] = update(empty.a, empty.e, add_new_section_action{true});
    ASSERT_EQ(a.timeline.ids.size(), 1u);
    EXPECT_EQ(a.section_order.back(), a.timeline.ids[0]);
    // There is no section before the new one that could lead to it, so no entry is made.
    EXPECT_TRUE(empty.current_form(a).transition_probabilities.empty());
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{0}, std::size_t{0}));

    section_fixture f({1, 2, 3});
    // The cursor is in item 1, so the new section becomes item 2, and section 2, now in front of
    // it, leads to it with probability 100.
    f.e.selection = cursor{{}, f.p(1, 2), 0};
    std::tie(a, e) = update(f.a, f.e, add_new_section_action{true});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1, 2, 0, 3}));
    const auto added = a.timeline.ids[2];
    EXPECT_EQ(a.section_order[2], added); // right after section 2
    EXPECT_EQ(f.current_form(a).transition_probabilities.at({section_n(2), added}), 100.0f);
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{2}, std::size_t{2}));

    // An item past the arrangement's own timeline changes nothing.
    f.e.selection = cursor{{}, f.p(2, 1), 0};
    // refresh() is not called after this, so the editor still has three items and the cursor
    // stands in the lost one.
    f.a.timeline.ids = f.a.timeline.ids.take(2);
    EXPECT_EQ(update(f.a, f.e, add_new_section_action{true}), std::pair(f.a, f.e));
}

TEST(section_edits, reordering_the_section_order)
{
    section_fixture f({}, 4);
    const auto order = [](const arrangement& a) {
        return section_fixture::numbers(a.section_order);
    };
    // `position` is a gap in the order before the section is taken out: 3 means in front of
    // section 4, so section 2 ends at index 2. A position past the end, such as 9, counts as the
    // end.
    struct
    {
        std::size_t index, position;
        numbers_t expected;
    } cases[] = {{1, 3, {1, 3, 2, 4}},
                 {1, 0, {2, 1, 3, 4}},
                 {1, 4, {1, 3, 4, 2}},
                 {1, 9, {1, 3, 4, 2}},
                 {1, 1, {1, 2, 3, 4}}};
    for (const auto& c : cases) {
        const auto [a, e] = update(f.a, f.e, reorder_sections_action{c.index, c.position});
        EXPECT_EQ(order(a), c.expected) << c.index << " to " << c.position;
        EXPECT_EQ(e, f.e);
    }
    try {
        // The order has four entries, so index 4 is one too many. Unlike a position, a bad index
        // is not clamped but throws.
        update(f.a, f.e, reorder_sections_action{4, 0});
        FAIL();
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "bad section index!");
    }
    // The selected sections move with it, in their order.
    section_fixture g({4, 1}, 4);
    g.e.selection = time_selection{{}, g.p(0, 0), g.p(1, 1), {}, -1};
    // Section 2 is dragged while 4 and 1 are selected, so 1, 2 and 4 are taken out and 3 is left.
    // Two of them stood before position 3, so the block goes in at index 3 - 2 = 1. It keeps the
    // section order, not the timeline's order of 4 before 1.
    EXPECT_EQ(order(update(g.a, g.e, reorder_sections_action{1, 3}).first),
              (numbers_t{3, 1, 2, 4}));
}

TEST(section_names, counting_up)
{
    section_fixture f({}, 0);
    // Builds a table holding the given names. The identifiers count up from 100, since sections
    // sharing one could not stand side by side in the table.
    const auto with = [&](std::initializer_list<const char*> names) {
        auto sections = f.a.sections;
        std::uint64_t n = 100;
        for (const char* name : names) {
            section s;
            s.id = section_n(n++);
            s.name = name;
            sections = sections.insert(s);
        }
        return sections;
    };
    // Trailing digits are counted up until the name is free, and leading zeros are kept: 007
    // becomes 008. A name without usable digits gets a 2 even when it is free, as Intro shows,
    // while a free name with a number stays. Digits after a hyphen or before letters are not
    // counted up. 99999999999 does not fit an int and restarts at 2; 2147483647 does fit and goes
    // on to 2147483648, so the count itself needs a wider type.
    struct
    {
        const char* name;
        std::initializer_list<const char*> taken;
        const char* expected;
    } cases[] = {
        {"Verse 1", {"Verse 1"}, "Verse 2"},
        {"Verse 1", {"Verse 1", "Verse 2"}, "Verse 3"},
        {"Part 007", {"Part 007"}, "Part 008"},
        {"A1B2", {"A1B2"}, "A1B3"},
        {"Intro", {"Intro"}, "Intro 2"},
        {"Verse-2", {"Verse-2"}, "Verse-2 2"},
        {"12", {"12"}, "13"},
        {"", {""}, "2"},
        {"007", {"007"}, "008"},
        {"Intro", {}, "Intro 2"},
        {"Free 5", {}, "Free 5"},
        {"1st", {"1st"}, "1st 2"},
        {"x 99999999999", {}, "x 2"},
        {"Big 2147483647", {"Big 2147483647"}, "Big 2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unique_section_name(with(c.taken), c.name), c.expected) << c.name;
    }
}

TEST(section_names, a_very_long_name_from_a_document)
{
    section_fixture f({}, 0);
    section s;
    s.id = section_n(1);
    // A name this long could exhaust the stack if the trailing digits were found by recursing once
    // per character, as some regular expression engines do.
    s.name = std::string(100'000, 'a') + "7";
    const auto sections = persist::table<section>{}.insert(s);
    const auto name = unique_section_name(sections, s.name);
    EXPECT_EQ(name.size(), 100'001u);
    // EXPECT_EQ would print both strings of 100,001 characters on failure; EXPECT_TRUE does not.
    EXPECT_TRUE(name == std::string(100'000, 'a') + "8");
    // Digits too many for an int start the count at 2.
    const std::string digits(100'000, '9');
    // What stands before the digits is kept as it is, so no space is added here, whereas "x
    // 99999999999" above becomes "x 2".
    EXPECT_TRUE(unique_section_name(sections, "a" + digits) == "a2");
}

// Section 1: 8 beats (4 s) at 120 bpm; on track 0 a region crossing beat 4
// with 2 beats either side, fades 0.5 s in and 1.5 s out; on track 1 one
// region before and one starting exactly at beat 4.
struct split_fixture : section_fixture
{
    // Section 1 is item 1, between sections 2 and 3. Its transitions are the kinds a split must
    // sort out: to the next section, to itself, to the nil identifier (number 0) and from the
    // section before. The signature is set so that a test can see it dropped.
    split_fixture() : section_fixture({2, 1, 3})
    {
        lane(1, 0, {make_region(region_n(1), 2.0, 2.0, 0.5, 1.5)});
        lane(1, 1, {make_region(region_n(2), 0.0, 0.5), make_region(region_n(3), 4.0, 0.5)});
        a.sections = a.sections.update(section_n(1), [](section s) {
            s.signature = signature{3, 4};
            return s;
        });
        transition(1, 3, 70.0f);
        transition(1, 1, 10.0f);
        transition(1, 0, 20.0f);
        transition(2, 1, 50.0f);
        refresh();
    }
};

TEST(split_section, cuts_the_item_under_the_selection_start)
{
    split_fixture f;
    f.e.selection = cursor{{}, f.p(1, 4), 0}; // 6 s
    const auto [a, e] = update(f.a, f.e, split_section_action{});
    EXPECT_EQ(e, f.e);
    const auto n = section_fixture::numbers(a.timeline.ids);
    EXPECT_EQ(n, (numbers_t{2, 1, 0, 3}));
    const auto second_id = a.timeline.ids[2];
    const auto& first = a.sections.at(section_n(1));
    const auto& second = a.sections.at(second_id);
    // The 8 beats are cut in the middle. The first half keeps section 1's identifier; the second
    // gets a new one and the next free name.
    EXPECT_EQ(first.duration, 4.0);
    EXPECT_EQ(second.duration, 4.0);
    EXPECT_EQ(second.name, "S6");
    EXPECT_FALSE(first.signature.has_value());
    EXPECT_FALSE(second.signature.has_value());

    // The region runs from beat 2 to beat 6, 2 s at 120 bpm, so 1 s falls on either side. The head
    // keeps the identifier and the fade-in. Its fade-out loses the second that was cut off: 1.5 -
    // 1.0 = 0.5 s.
    const auto& head = first.regions.at(f.t(0)).at(0);
    EXPECT_EQ(head.id, region_n(1));
    EXPECT_EQ(head.duration_raw, 1.0);
    EXPECT_EQ(head.fade_out_duration, 0.5);
    EXPECT_EQ(head.fade_in_duration, 0.5);
    // The tail starts 1 s into the buffer, where the head stops, and has no fade-in, so the sound
    // runs on across the cut. The fade-out of 1.5 s is longer than the 1 s that is left and is
    // shortened to it.
    const auto& tail = second.regions.at(f.t(0)).at(0);
    EXPECT_NE(tail.id, region_n(1));
    EXPECT_EQ(tail.start_time, 0.0);
    EXPECT_EQ(tail.duration_raw, 1.0);
    EXPECT_EQ(tail.buffer_start, 1.0);
    EXPECT_EQ(tail.fade_in_duration, 0.0);
    EXPECT_EQ(tail.fade_out_duration, 1.0);
    // A region at exactly the split beat moves whole, to beat 0.
    ASSERT_EQ(first.regions.at(f.t(1)).size(), 1u);
    ASSERT_EQ(second.regions.at(f.t(1)).size(), 1u);
    EXPECT_EQ(second.regions.at(f.t(1))[0].id, region_n(3));
    EXPECT_EQ(second.regions.at(f.t(1))[0].start_time, 0.0);

    EXPECT_EQ(a.section_order[1], second_id);
    // What led out of section 1 now leaves from the second half, including the entries back to
    // section 1 and to the nil identifier. What led in still enters the first half. A new entry of
    // 100 links the halves, and the entry from 1 to 3 is gone; left in place, it would let
    // playback skip the second half.
    const auto& t = f.current_form(a).transition_probabilities;
    EXPECT_EQ(t.at({section_n(1), second_id}), 100.0f);
    EXPECT_EQ(t.at({second_id, section_n(3)}), 70.0f);
    EXPECT_EQ(t.at({second_id, section_n(1)}), 10.0f);
    EXPECT_EQ(t.at({second_id, {}}), 20.0f);
    EXPECT_EQ(t.at({section_n(2), section_n(1)}), 50.0f);
    EXPECT_EQ(t.count({section_n(1), section_n(3)}), 0u);
}

TEST(split_section, refuses_points_near_the_item_edges)
{
    split_fixture f;
    // Beat 7.2 is 3.6 s into an item of 4 s. These points would leave a piece shorter than the 0.5
    // s minimum.
    for (const double at : {0.8, 7.2, 0.0}) { // beats: 0.4 s, 0.4 s before the end
        f.e.selection = cursor{{}, f.p(1, at), 0};
        EXPECT_EQ(update(f.a, f.e, split_section_action{}), std::pair(f.a, f.e)) << at;
    }
    f.e.selection = cursor{{}, f.p(1, 1.0), 0}; // exactly 0.5 s
    // The limit itself is allowed, so the timeline grows from three items to four.
    EXPECT_EQ(update(f.a, f.e, split_section_action{}).first.timeline.ids.size(), 4u);
    f.e.selection = cursor{{}, f.p(2, 20), 0}; // past the timeline
    EXPECT_EQ(update(f.a, f.e, split_section_action{}), std::pair(f.a, f.e));

    // A missing section is reported.
    f.e.selection = cursor{{}, f.p(1, 4), 0};
    // The table entry is erased while the timeline still names section 1. The split then logs a
    // warning and hands back its input instead of throwing.
    auto broken = f.a;
    broken.sections = broken.sections.erase(section_n(1));
    osr::test::log_capture log;
    EXPECT_EQ(update(broken, f.e, split_section_action{}), std::pair(broken, f.e));
    EXPECT_TRUE(log.contains("warning Couldn't find section for split with id " +
                             util::uuid_to_string(section_n(1))));
}

TEST(fit_sections, to_the_end_of_their_last_regions)
{
    section_fixture f({1, 2, 3});
    // This region ends well before the one on track 1; the furthest end over the section's lanes
    // has to win.
    f.lane(1, 0, {make_region(region_n(1), 1.0, 0.5)});
    f.lane(1, 1, {make_region(region_n(2), 9.0, 1.5)});
    f.lane(2, 0, {make_region(region_n(3), 1.0, 0.5)});
    f.a.sections = f.a.sections.update(section_n(2), [](section s) {
        s.bpm = 60.0;
        return s;
    });
    f.a.sections = f.a.sections.update(section_n(3), [](section s) {
        s.regions = s.regions.set(track_n(0), lane{});
        return s;
    });
    f.refresh();
    f.e.selection = time_selection{{}, f.p(0, 0), f.p(2, 1), {}, -1};
    // A region's start is in beats and its length in seconds, so the tempo decides where it ends.
    // Section 1 at 120 bpm: 9 + 1.5 * 2 = 12 beats, more than its old 8. Section 2 at its own 60
    // bpm: 1 + 0.5 * 1 = 1.5 beats.
    const auto [a, e] = update(f.a, f.e, fit_sections_to_contents_action{});
    EXPECT_EQ(a.sections.at(section_n(1)).duration, 12.0);
    EXPECT_EQ(a.sections.at(section_n(2)).duration, 1.5);
    EXPECT_EQ(a.sections.at(section_n(3)).duration, 8.0); // empty lanes: unchanged
    // Items past the arrangement's own timeline are passed over.
    f.a.timeline.ids = f.a.timeline.ids.take(1);
    // The editor still selects item 1, but the arrangement's timeline now stops before it, so
    // section 2 keeps its 8 beats.
    const auto short_a = update(f.a, f.e, fit_sections_to_contents_action{}).first;
    EXPECT_EQ(short_a.sections.at(section_n(2)).duration, 8.0);
}

// A (16 beats, group 3 at 0 on track 0) and B (8 beats, a region at 4).
struct join_fixture : section_fixture
{
    // Sections 1 and 2 are selected as items 1 and 2, with section 3 on both sides. The way into
    // the pair (40) and the way out (60) have different values, so a mix-up would show.
    join_fixture() : section_fixture({3, 1, 2, 3}, 3)
    {
        a.sections = a.sections.update(section_n(1), [](section s) {
            s.duration = 16.0;
            return s;
        });
        auto grouped = make_region(region_n(1), 0.0, 1.0);
        grouped.group.value = 3;
        lane(1, 0, {grouped});
        lane(2, 0, {make_region(region_n(2), 4.0, 1.0)});
        a.forms = a.forms.update(a.current_form, [](form fm) {
            fm.start_probabilities = fm.start_probabilities.set(section_n(1), 30.0f);
            return fm;
        });
        transition(3, 1, 40.0f);
        transition(2, 3, 60.0f);
        refresh();
        e.selection = time_selection{{}, p(1, 0), p(2, 1), {}, -1};
    }
};

TEST(join_sections, lays_the_items_end_to_end)
{
    join_fixture f;
    const auto [a, e] = update(f.a, f.e, join_sections_action{});
    // The joined item goes in after the last selected one, and the originals stay. Section 2's
    // region moves from beat 4 to beat 20, behind the 16 beats of section 1.
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{3, 1, 2, 0, 3}));
    const auto joined_id = a.timeline.ids[3];
    const auto& joined = a.sections.at(joined_id);
    EXPECT_EQ(joined.duration, 24.0);
    EXPECT_EQ(joined.name, "S1 + S2");
    const auto& l = joined.regions.at(f.t(0));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].start_time, 0.0);
    EXPECT_EQ(l[1].start_time, 20.0);
    // The original region stays in section 1, so its copy needs an identifier of its own.
    EXPECT_NE(l[0].id, region_n(1));
    EXPECT_EQ(l[0].group.value, 3);
    EXPECT_EQ(a.sections.at(section_n(1)), f.a.sections.at(section_n(1)));
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{3}, std::size_t{3}));
    EXPECT_EQ(a.section_order[2], joined_id); // after the last item's section
    // The joined section is entered like the first item's section, with start probability 30 and
    // 40 from section 3, and left like the last item's, with 60 to section 3.
    const auto& fm = f.current_form(a);
    EXPECT_EQ(fm.start_probabilities.at(joined_id), 30.0f);
    EXPECT_EQ(fm.transition_probabilities.at({section_n(3), joined_id}), 40.0f);
    EXPECT_EQ(fm.transition_probabilities.at({joined_id, section_n(3)}), 60.0f);

    // Fewer than two items change nothing.
    f.e.selection = cursor{{}, f.p(1, 1), 0};
    EXPECT_EQ(update(f.a, f.e, join_sections_action{}), std::pair(f.a, f.e));
}

// Each copy draws an identifier of its own, item by item, track by track, in
// lane order, and the joined section draws the next; a region past its
// item's end is not copied and draws none.
TEST(join_sections, draws_an_identifier_per_copy_in_order)
{
    join_fixture f;
    f.lane(1, 1, {make_region(region_n(4), 2.0, 1.0), make_region(region_n(5), 3.0, 1.0)});
    f.lane(2, 1, {make_region(region_n(6), 1.0, 1.0), make_region(region_n(7), 99.0, 1.0)});
    f.refresh();
    const auto [a, e] = update(f.a, f.e, join_sections_action{});
    // A copy of the generator: drawing the expected identifiers leaves f.a alone and starts from
    // the state the edit started from.
    util::random_engine expected = f.a.generator;
    const auto next = [&] { return util::random_uuid<region>(expected); };
    const auto& joined = a.sections.at(a.timeline.ids[3]);
    const auto& first = joined.regions.at(f.t(0));
    const auto& second = joined.regions.at(f.t(1));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(first[0].id, next());
    EXPECT_EQ(second[0].id, next());
    EXPECT_EQ(second[1].id, next());
    // Item 1 is finished on both tracks before item 2 begins, so track 0's second copy is drawn
    // after track 1's first two.
    EXPECT_EQ(first[1].id, next());
    EXPECT_EQ(second[2].id, next());
    EXPECT_EQ(joined.id, util::random_uuid<section>(expected));
    // Equal states show that the edit drew as many numbers as the test did and no more.
    EXPECT_EQ(a.generator.get(), expected);
}

TEST(join_sections, renumbers_groups_and_trims_into_the_next_item)
{
    join_fixture f;
    // S1 twice in a row: its group 3 becomes 3, then 4.
    f.a.timeline.ids = {section_n(1), section_n(1)};
    // 8 beats from beat 12: runs 4 beats into the next item, where a region
    // starts at its beat 0.
    f.lane(1, 1, {make_region(region_n(4), 0.0, 0.25), make_region(region_n(5), 12.0, 4.0)});
    f.refresh();
    f.e.selection = time_selection{{}, f.p(0, 0), f.p(1, 1), {}, -1};
    const auto [a, e] = update(f.a, f.e, join_sections_action{});
    const auto& joined = a.sections.at(a.timeline.ids[2]);
    EXPECT_EQ(joined.name, "S1 + S1");
    const auto& groups = joined.regions.at(f.t(0));
    // Laying a section down twice must not merge its groups, so the second copy's 3 takes the next
    // number not yet used in the join.
    EXPECT_EQ(groups[0].group.value, 3);
    EXPECT_EQ(groups[1].group.value, 4);
    // The copy of the long region stops where the next item's copy starts.
    const auto& cut = joined.regions.at(f.t(1));
    ASSERT_EQ(cut.size(), 4u);
    // The region covers beats 12 to 20 and the second copy begins at 16, so 4 beats, 2 s at 120
    // bpm, are left. The last copy has no item after it and keeps its 4 s.
    EXPECT_EQ(cut[1].duration_raw, 2.0);
    EXPECT_EQ(cut[2].start_time, 16.0);
    EXPECT_EQ(cut[3].duration_raw, 4.0);

    // Two items both in group 511: 511 and 1.
    auto top = make_region(region_n(1), 0.0, 1.0);
    top.group.value = 511;
    f.lane(1, 0, {top});
    // 511 is the highest group number, so the search for a free one goes on from 1.
    const auto wrapped = update(f.a, f.e, join_sections_action{}).first;
    const auto& w = wrapped.sections.at(wrapped.timeline.ids[2]).regions.at(f.t(0));
    EXPECT_EQ(w[0].group.value, 511);
    EXPECT_EQ(w[1].group.value, 1);
}

TEST(join_sections, a_joined_name_already_taken)
{
    join_fixture f;
    f.a.sections = f.a.sections.update(section_n(3), [](section s) {
        s.name = "S1 + S2";
        return s;
    });
    // The taken name ends in a digit but is not counted up to "S1 + S3", which would misname its
    // parts. A joined name gets a number in brackets instead.
    const auto a = update(f.a, f.e, join_sections_action{}).first;
    EXPECT_EQ(a.sections.at(a.timeline.ids[3]).name, "S1 + S2 (2)");
}

// Items of 16, 4 and 8 beats, the last at its own tempo. Track 1 has no lane
// in S1, so the joined lanes are not those of the first item; S1's region at
// beat 12 sounds past its end and past S2 (which has an empty lane there) into
// S3's first region; S1's region at beat 17 starts past its end, so it and the
// one after it are left out. S2 and S3 both use group 3 on other tracks; S3's
// group 600 counts as none.
struct uneven_join_fixture : section_fixture
{
    // The timeline comes from the test, so different runs of the same sections can be joined.
    // Section 1's region at beat 12 lasts 8 s, 16 beats at 120 bpm, and so reaches beat 28, while
    // section 3 starts at 16 + 4 = 20.
    explicit uneven_join_fixture(std::initializer_list<std::uint64_t> timeline)
        : section_fixture(timeline, 3)
    {
        a.sections = a.sections.update(section_n(1), [](section s) {
            s.duration = 16.0;
            return s;
        });
        a.sections = a.sections.update(section_n(2), [](section s) {
            s.duration = 4.0;
            return s;
        });
        a.sections = a.sections.update(section_n(3), [](section s) {
            s.bpm = 90.0;
            return s;
        });
        auto grouped = make_region(region_n(1), 0.0, 1.0);
        grouped.group.value = 3;
        lane(1, 0,
             {grouped, make_region(region_n(2), 12.0, 8.0), make_region(region_n(3), 17.0, 1.0),
              make_region(region_n(4), 18.0, 1.0)});
        lane(2, 0, {});
        auto regrouped = make_region(region_n(5), 0.0, 1.0);
        regrouped.group.value = 3;
        lane(2, 1, {regrouped, make_region(region_n(6), 3.0, 4.0)});
        lane(3, 0, {make_region(region_n(7), 0.0, 1.0)});
        auto stray = make_region(region_n(8), 1.0, 1.0);
        stray.group.value = 600;
        lane(3, 1, {stray});
        refresh();
    }
};

// The joined lanes as a region-by-region walk over the items gives them, the
// identifiers drawn from `g` in the same order.
persist::map<uuid_for<track>, lane>
walked_join(const arrangement& a, const std::vector<std::size_t>& items, util::random_engine& g)
{
    // The walk copies one region at a time and uses nothing of the lane trees' structure, so it
    // can check a join that works on larger pieces. `g` is advanced in place, and the caller draws
    // the joined section's identifier from it next.
    persist::map<uuid_for<track>, lane> lanes;
    // `used` covers the whole join, `groups` a single item. Regions sharing a number within an
    // item, on whichever track, go on sharing one, while the same number in a later item gets a
    // new one: section 1's 3 stays 3 and section 2's 3 becomes 4.
    std::set<int> used;
    double offset = 0.0;
    for (const auto i : items) {
        const section& s = a.sections.at(a.timeline.ids[i]);
        const double bpm = s.bpm.value_or(a.bpm);
        std::map<int, int> groups;
        for (const auto& t : a.track_order) {
            const lane* source = s.regions.find(t);
            // A missing lane is skipped, but an empty one still reaches the set() below, so its
            // track gets an entry in the result.
            if (source == nullptr) {
                continue;
            }
            lane l = lanes.find(t) != nullptr ? lanes.at(t) : lane{};
            const std::size_t seam = l.size();
            for (const auto& r : *source) {
                // Stopping here relies on lanes being ordered by start, and it comes before an
                // identifier is drawn. The comparison is strict: a region starting exactly at the
                // item's end is copied.
                if (r.start_time > s.duration) {
                    break;
                }
                region c = r;
                c.id = util::random_uuid<region>(g);
                c.start_time += offset;
                // Numbers outside 1..511 count as no group.
                const int n = r.group.value >= 1 && r.group.value <= 511 ? r.group.value : 0;
                if (n != 0 && groups.count(n) == 0) {
                    groups[n] = next_available_group(used, n);
                    used.insert(groups[n]);
                }
                c.group.value = n != 0 ? groups[n] : 0;
                l = l.push_back(c);
            }
            // l[seam - 1] is the last copy from before this pass, l[seam] the first one from it.
            // An empty lane adds none, which leaves the earlier copy for a later item to trim. The
            // overlap is found in beats and taken off in seconds, at the tempo of the item being
            // added. With section 3 at 90 bpm, the 8 s region at beat 12 ends at 24, 4 beats past
            // 20, and loses 4 / 90 * 60 = 2.67 s.
            if (seam > 0 && l.size() > seam) {
                region prev = l[seam - 1];
                const double end = prev.start_time + prev.duration_raw * bpm / 60.0;
                // The max keeps a region that ends before the seam from being lengthened.
                prev.duration_raw -= std::max(0.0, end - l[seam].start_time) / bpm * 60.0;
                l = l.set(seam - 1, prev);
            }
            lanes = lanes.set(t, l);
        }
        // Offsets are in beats, so items with tempos of their own need no conversion.
        offset += s.duration;
    }
    return lanes;
}

TEST(join_sections, uneven_items_join_as_a_region_by_region_walk_does)
{
    struct join_case
    {
        const char* what;
        std::initializer_list<std::uint64_t> timeline;
        std::size_t first;
        std::size_t last;
    };
    const join_case cases[] = {
        {"the whole timeline: the joined item goes at its end", {1, 2, 3}, 0, 2},
        {"items inside the timeline", {3, 1, 2, 3, 1}, 1, 3},
        {"two items, the second shorter", {2, 1, 2}, 1, 2},
    };
    for (const auto& c : cases) {
        uneven_join_fixture f(c.timeline);
        // The range ends half a beat into the last item, which is enough to make that item part of
        // the join.
        f.e.selection = time_selection{{}, f.p(c.first, 0), f.p(c.last, 0.5), {}, -1};
        std::vector<std::size_t> items;
        for (auto i = c.first; i <= c.last; ++i) {
            items.push_back(i);
        }
        // The expected values come from a copy of the generator. The section's identifier has to
        // be drawn after the walk, because the edit draws it after the regions' identifiers.
        util::random_engine g = f.a.generator.get();
        const auto expected = walked_join(f.a, items, g);
        const auto expected_id = util::random_uuid<section>(g);

        const auto [a, e] = update(f.a, f.e, join_sections_action{});
        ASSERT_EQ(a.timeline.ids.size(), f.a.timeline.ids.size() + 1) << c.what;
        const auto joined_id = a.timeline.ids[c.last + 1];
        EXPECT_EQ(joined_id, expected_id) << c.what;
        const section& joined = a.sections.at(joined_id);
        EXPECT_EQ(joined.regions, expected) << c.what;
        // Section 1 has no lane on track 1, but section 2 is in each of these joins and supplies
        // one.
        EXPECT_EQ(joined.regions.size(), 2u) << c.what;
        EXPECT_EQ(a.generator, g) << c.what;
        EXPECT_EQ(e.timeline.items.size(), a.timeline.ids.size()) << c.what;
        EXPECT_EQ(selected_items(e), std::pair(c.last + 1, c.last + 1)) << c.what;
    }
}

// Lanes of several leaves of the lane trees (8 regions each), each item's
// copies ending short of, at and one past a leaf's end, the joined lane's
// seams falling inside leaves and between them; and a track listed twice in
// the track order, whose lane takes each item's regions twice, trimmed at
// each seam.
TEST(join_sections, lanes_of_several_leaves_join_as_a_region_by_region_walk_does)
{
    section_fixture f({1, 2, 3, 1}, 3);
    std::uint64_t next_region = 1;
    // `count` regions a quarter beat apart from beat 0, each half a second
    // (a beat) long; the 33rd starts at the 8-beat section's end, and is
    // copied, the 34th after it, and is not.
    const auto spaced = [&](std::size_t count) {
        lane l;
        for (std::size_t k = 0; k < count; ++k) {
            auto r = make_region(region_n(next_region++), 0.25 * static_cast<double>(k), 0.5);
            // Groups 0, 1 and 2 in turn: regions without a group stand among two groups that have
            // to be renumbered from item to item.
            r.group.value = static_cast<int>(k % 3);
            l = l.push_back(r);
        }
        return l;
    };
    const auto set_lane = [&](std::uint64_t s, std::size_t track, lane l) {
        f.a.sections = f.a.sections.update(section_n(s), [&](section sec) {
            sec.regions = sec.regions.set(f.t(track), std::move(l));
            return sec;
        });
    };
    // With 8 regions to a leaf, 31, 32 and 33 copies end one short of, at and one past the end of
    // the fourth leaf. The lanes of 34, 40 and 70 regions give 33 copies as well, the last of them
    // at beat 32 * 0.25 = 8.
    set_lane(1, 0, spaced(31));
    set_lane(1, 1, spaced(40));
    set_lane(2, 0, spaced(32));
    set_lane(2, 1, spaced(33));
    set_lane(3, 0, spaced(34));
    set_lane(3, 1, spaced(70));
    f.a.track_order = f.a.track_order.push_back(f.t(0));
    f.refresh();
    f.e.selection = time_selection{{}, f.p(0, 0), f.p(3, 0.5), {}, -1};

    util::random_engine g = f.a.generator.get();
    const auto expected = walked_join(f.a, {0, 1, 2, 3}, g);
    const auto expected_id = util::random_uuid<section>(g);
    const auto [a, e] = update(f.a, f.e, join_sections_action{});
    const auto joined_id = a.timeline.ids[4];
    EXPECT_EQ(joined_id, expected_id);
    const section& joined = a.sections.at(joined_id);
    EXPECT_EQ(joined.regions, expected);
    // Section 3's 34 regions give 33 copies, and listing the track twice doubles the sum: 2 * 127
    // = 254.
    EXPECT_EQ(joined.regions.at(f.t(0)).size(), 2u * (31 + 32 + 33 + 31));
    EXPECT_EQ(joined.regions.at(f.t(1)).size(), 33u + 33 + 33 + 33);
    EXPECT_EQ(a.generator, g);
}

// 120 bpm, items of 16 beats (8 s): item 2 runs from 16 s to 24 s. Regions on
// tracks 0 and 1 of section 3 around 18-22 s.
struct from_selection_fixture : section_fixture
{
    from_selection_fixture() : section_fixture({1, 2, 3, 4}, 4, 16.0)
    {
        lane(3, 0, {make_region(region_n(1), 2.0, 2.0)}); // 17-19 s
        lane(3, 1, {make_region(region_n(2), 6.0, 1.0)}); // 19-20 s
        transition(3, 4, 80.0f);
        refresh();
        // The range runs from beat 2 to beat 10 of item 2, which is 17 s to 21 s, on the two
        // tracks that have regions there.
        e.selection = time_selection{tracks_of({t(0), t(1)}), p(2, 2), p(2, 10), p(2, 2), 0};
    }
};

TEST(create_section_from_selection, copies_the_range_into_a_new_item)
{
    from_selection_fixture f;
    const auto [a, e] = update(f.a, f.e, create_section_from_selection_action{});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1, 2, 3, 0, 4}));
    const auto made_id = a.timeline.ids[3];
    const auto& made = a.sections.at(made_id);
    EXPECT_EQ(made.name, "section 001");
    // Beats 2 to 10 make 8 beats. Starts are counted from the start of the range: 2 becomes 0 and
    // 6 becomes 4.
    EXPECT_EQ(made.duration, 8.0);
    EXPECT_EQ(made.regions.at(f.t(0)).at(0).start_time, 0.0);
    EXPECT_EQ(made.regions.at(f.t(1)).at(0).start_time, 4.0);
    EXPECT_EQ(a.sections.at(section_n(3)), f.a.sections.at(section_n(3)));
    // The selection moves onto the copy, which starts at 24 s, after three items of 8 s, and lasts
    // 8 beats, 4 s at 120 bpm.
    const auto& ts = std::get<time_selection>(e.selection);
    EXPECT_EQ(ts.start.to_seconds(e.timeline.items).count(), 24.0);
    EXPECT_EQ(ts.end.to_seconds(e.timeline.items).count(), 28.0);
    EXPECT_EQ(ts.time_anchor, ts.start);
    EXPECT_EQ(ts.tracks, tracks_of({f.t(0), f.t(1)}));
    // The new section takes over section 3's way on to section 4, but gets no entry from section
    // 2.
    const auto& fm = f.current_form(a);
    EXPECT_EQ(fm.transition_probabilities.at({made_id, section_n(4)}), 80.0f);
    EXPECT_EQ(fm.transition_probabilities.count({section_n(2), made_id}), 0u);
}

TEST(create_section_from_selection, short_or_empty_selections_make_nothing)
{
    from_selection_fixture f;
    f.e.selection = time_selection{{}, f.p(2, 2), f.p(2, 2.98), f.p(2, 2), -1}; // 0.49 s
    auto [a, e] = update(f.a, f.e, create_section_from_selection_action{});
    EXPECT_EQ(a.sections, f.a.sections);
    EXPECT_EQ(e, f.e);
    // One beat at 120 bpm: the shortest range that still makes a section.
    f.e.selection = time_selection{{}, f.p(2, 2), f.p(2, 3), f.p(2, 2), -1}; // 0.5 s
    EXPECT_EQ(update(f.a, f.e, create_section_from_selection_action{}).first.timeline.ids.size(),
              5u);
    f.e.selection = cursor{{}, f.p(2, 2), 0};
    EXPECT_EQ(update(f.a, f.e, create_section_from_selection_action{}), std::pair(f.a, f.e));
    // Ending exactly at item 2's end: after item 3.
    f.e.selection = time_selection{{}, f.p(2, 8), f.p(2, 16), f.p(2, 8), -1};
    // Beat 16 of item 2 is the same moment as beat 0 of item 3, and the end of the range counts as
    // lying in item 3.
    std::tie(a, e) = update(f.a, f.e, create_section_from_selection_action{});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1, 2, 3, 4, 0}));
}

TEST(create_section_from_selection, two_created_in_a_row_are_numbered_on)
{
    from_selection_fixture f;
    const auto [a, e] = update(f.a, f.e, create_section_from_selection_action{});
    // Works on the first call's results, where the selection covers the first copy from end to
    // end.
    const auto [b, e2] = update(a, e, create_section_from_selection_action{});
    // The second selection ends at the first copy's end: after the next item.
    EXPECT_EQ(b.sections.at(b.timeline.ids[5]).name, "section 002");
}

} // namespace
} // namespace osr::model
