/*
 * Checks timeline building on small arrangements whose times can be worked out by hand. An
 * arrangement and a list of section ids become items laid end to end, each holding the overhangs
 * of earlier regions that still sound. Choices of sounding regions are then drawn for the items
 * from a random engine, and updated from old items, new items and old choices after an edit. Tests
 * copy the engine before a call to count its outputs, because an unneeded draw would change all
 * later choices. Region starts are given in beats and region lengths in seconds, with 120 bpm as
 * the usual tempo.
 */
#include "osr/model/timeline/items.hpp"
#include "osr/model/timeline/items_update.hpp"
#include "osr/model/timeline/overhangs.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace testing;

// At 120 bpm 16 beats last 8 s, and at section 2's own 60 bpm they last 16 s, so the items end at
// 8, 16, 32 and 40 s. The order is that of the ids, not of the sections, and an id listed twice
// gives two items.
TEST(timeline_items, sections_are_placed_one_after_another_at_their_tempo)
{
    arrangement_builder b;
    b.add_section(1, 16).add_section(2, 16, {}, 60.0).add_section(3, 16);
    const auto items = make_timeline_items(b, ids_of({1, 3, 2, 1}));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].start.count(), 0.0);
    EXPECT_EQ(items[0].end.count(), 8.0);
    EXPECT_EQ(items[1].start.count(), 8.0);
    EXPECT_EQ(items[1].end.count(), 16.0);
    EXPECT_EQ(items[2].end.count(), 32.0);
    EXPECT_EQ(items[2].bpm, 60.0);
    EXPECT_EQ(items[3].start.count(), 32.0);
    EXPECT_EQ(items[3].section_id, sid(1));
    EXPECT_EQ(items[3].beats.count(), 16.0);
}

TEST(timeline_items, a_missing_section_becomes_a_placeholder_at_the_running_time)
{
    arrangement_builder b;
    // Section 1's region sounds 2 s past its end.
    b.add_section(1, 16, {{1, make_lane({make_region(1, 12, 4)})}}).add_section(3, 16);
    // Section 2 was never added, so its id has nothing to resolve to. It still gets an item, which
    // keeps items and ids in step.
    const auto items = make_timeline_items(b, ids_of({1, 2, 3}));
    ASSERT_EQ(items.size(), 3u);
    const auto& placeholder = items[1];
    EXPECT_TRUE(placeholder.section_id.is_nil());
    EXPECT_EQ(placeholder.start.count(), 8.0);
    EXPECT_EQ(placeholder.end.count(), 8.0);
    EXPECT_EQ(placeholder.bpm, 120.0);
    EXPECT_EQ(placeholder.signature, (signature{4, 4}));
    EXPECT_TRUE(placeholder.regions.empty());
    // It keeps the tail that still sounds where it stands.
    ASSERT_EQ(placeholder.overhangs.size(), 1u);
    // The region starts at beat 12, which is 6 s, and lasts 4 s, so it ends at 10 s.
    EXPECT_EQ(placeholder.overhangs[0].end.count(), 10.0);
    EXPECT_EQ(items[2].start.count(), 8.0);
    EXPECT_EQ(items[2].end.count(), 16.0);
    // The placeholder takes no time, so section 3 also starts at 8 s, while the tail is still
    // sounding.
    EXPECT_EQ(items[2].overhangs.size(), 1u);
}

// A length that is negative, infinite or not a number must not enter the running time, or all
// later items would be misplaced. Such a section is treated like a missing one.
TEST(timeline_items, sections_without_a_valid_length_keep_the_time_order)
{
    struct bad_case
    {
        double beats;
        std::optional<double> bpm;
    };
    // For example, 16 beats at -120 bpm would last -8 s and move the next item back to 0 s.
    const bad_case cases[] = {{16, 0.0},
                              {16, -120.0},
                              {-4, std::nullopt},
                              {16, std::numeric_limits<double>::quiet_NaN()},
                              {std::numeric_limits<double>::infinity(), std::nullopt}};
    for (const auto& c : cases) {
        arrangement_builder b;
        b.add_section(1, 16).add_section(2, c.beats, {}, c.bpm).add_section(3, 8);
        const auto items = make_timeline_items(b, ids_of({1, 2, 3}));
        ASSERT_EQ(items.size(), 3u);
        EXPECT_TRUE(items[1].section_id.is_nil());
        EXPECT_EQ(items[1].start.count(), 8.0);
        EXPECT_EQ(items[1].end.count(), 8.0);
        EXPECT_EQ(items[2].start.count(), 8.0);
        // Section 3 has 8 beats, so 4 s after the placeholder at 8 s.
        EXPECT_EQ(items[2].end.count(), 12.0);
    }
}

TEST(timeline_items, no_identifiers_give_no_items_and_no_draws)
{
    arrangement_builder b;
    const auto items = make_timeline_items(b, {});
    EXPECT_TRUE(items.empty());
    util::random_engine engine;
    EXPECT_TRUE(make_timeline_choices(engine, items).empty());
    // Engines made with the default seed are equal until one is used, so equality shows that
    // nothing was drawn.
    EXPECT_EQ(engine, util::random_engine{});
}

// Items made again from those of an earlier arrangement are the items a
// rebuild makes, whatever the edit in between changed.
TEST(timeline_items, items_made_from_earlier_ones_match_a_rebuild)
{
    arrangement_builder b;
    // Section 1's region sounds 2 s past its end, into the next items.
    b.add_section(1, 16, {{1, make_lane({make_region(1, 12, 4)})}})
        .add_section(2, 8, {{2, make_lane({make_region(2, 0, 1)})}})
        .add_section(3, 16, {{1, make_lane({make_region(3, 4, 1), make_region(4, 8, 1)})}});
    const arrangement base = b.a;
    const auto base_ids = ids_of({1, 2, 3, 1, 2, 3});
    // Takes the arrangement by value, so each case edits its own copy and base stays as it is.
    const auto update_section = [](arrangement a, std::uint64_t n, auto f) {
        a.sections = a.sections.update(sid(n), [&](section s) {
            f(s);
            return s;
        });
        return a;
    };
    const auto update_region = [&](arrangement a, std::uint64_t n, std::uint64_t t, auto f) {
        return update_section(std::move(a), n, [&](section& s) {
            // Only the first region of the lane is changed.
            s.regions = s.regions.update(tid(t), [&](lane l) { return l.update(0, f); });
        });
    };
    struct edit_case
    {
        const char* name;
        arrangement a;
        persist::flex_vector<uuid_for<section>> ids;
    };
    // The edits matter for the items they reach indirectly. A new length moves all later items,
    // and a new tail changes the overhangs of items whose own section is untouched. The cases that
    // change only the ids move items to other positions, where the earlier item at the same index
    // may be of another section.
    const edit_case cases[] = {
        {"nothing", base, base_ids},
        {"a region's gain",
         update_region(base, 3, 1,
                       [](region r) {
                           r.gain = 0.5f;
                           return r;
                       }),
         base_ids},
        {"a longer tail",
         update_region(base, 1, 1,
                       [](region r) {
                           // The region now ends at 6 + 9 = 15 s, past section 2's end at 12 s, so
                           // the tail also reaches into section 3.
                           r.duration_raw = 9;
                           return r;
                       }),
         base_ids},
        {"a tail cut",
         update_region(base, 1, 1,
                       [](region r) {
                           // The region now ends at 6 + 1 = 7 s, inside its 8 s section, so the
                           // overhang has to vanish from the next item.
                           r.duration_raw = 1;
                           return r;
                       }),
         base_ids},
        {"a shorter section", update_section(base, 2, [](section& s) { s.duration = 4; }),
         base_ids},
        {"a locked tempo", update_section(base, 3, [](section& s) { s.bpm = 60.0; }), base_ids},
        {"no valid length", update_section(base, 2, [](section& s) { s.bpm = 0.0; }), base_ids},
        {"a locked signature",
         update_section(base, 1,
                        [](section& s) {
                            s.signature = signature{3, 4};
                        }),
         base_ids},
        {"the piece's tempo",
         [&] {
             arrangement a = base;
             a.bpm = 90.0;
             return a;
         }(),
         base_ids},
        {"a section removed",
         [&] {
             // The ids still name section 2, so both of its items turn into placeholders and what
             // follows moves forward.
             arrangement a = base;
             a.sections = a.sections.erase(sid(2));
             return a;
         }(),
         base_ids},
        {"fewer items", base, ids_of({1, 2, 3})},
        {"more items", base, ids_of({1, 2, 3, 1, 2, 3, 3, 1})},
        {"an item in front", base, ids_of({3, 1, 2, 3, 1, 2, 3})},
        {"an item taken out", base, ids_of({1, 3, 1, 2, 3})},
        {"no items", base, ids_of({})},
    };
    const auto before = make_timeline_items(base, base_ids);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made without earlier items, this is the reference for the call that is given them.
        const auto rebuilt = make_timeline_items(c.a, c.ids);
        EXPECT_EQ(make_timeline_items(c.a, c.ids, before), rebuilt);
        // And back again.
        EXPECT_EQ(make_timeline_items(base, base_ids, rebuilt), before);
    }
}

// The first argument is the earlier item, the second the later one. Counts decide, not region ids,
// so some real changes are deliberately not seen as new regions.
TEST(timeline_items, new_regions_heuristic_counts_lanes_and_regions)
{
    timeline_item a;
    a.regions = lane_map{}.set(tid(1), make_lane({make_region(1, 0, 1)}));
    timeline_item more_lanes = a;
    // The added lane is empty, yet a higher number of lanes is enough for a yes.
    more_lanes.regions = a.regions.set(tid(2), make_lane({}));
    timeline_item longer = a;
    longer.regions = a.regions.set(tid(1), make_lane({make_region(1, 0, 1), make_region(2, 2, 1)}));
    timeline_item replaced = a;
    // Region 1 gives way to region 9, but one lane with one region remains, so this counts as
    // nothing new.
    replaced.regions = a.regions.set(tid(1), make_lane({make_region(9, 1, 1)}));
    timeline_item moved_track;
    moved_track.regions =
        lane_map{}.set(tid(2), make_lane({make_region(1, 0, 1), make_region(2, 2, 1)}));
    // Goes from two lanes to one. Track 1 grows from no region to one, but the answer is still no
    // because the number of lanes fell.
    timeline_item two_lanes;
    two_lanes.regions = lane_map{}.set(tid(1), make_lane({})).set(tid(2), make_lane({}));
    timeline_item fewer_but_grown;
    fewer_but_grown.regions = lane_map{}.set(tid(1), make_lane({make_region(1, 0, 1)}));

    EXPECT_TRUE(has_new_regions_heuristic(a, more_lanes));
    EXPECT_TRUE(has_new_regions_heuristic(a, longer));
    EXPECT_FALSE(has_new_regions_heuristic(a, replaced));
    EXPECT_TRUE(has_new_regions_heuristic(a, moved_track));
    EXPECT_FALSE(has_new_regions_heuristic(two_lanes, fewer_but_grown));
    EXPECT_FALSE(has_new_regions_heuristic(a, a));
}

// Sections 1 to 4 each have two regions of probability 50, with ids 10n and 10n + 1. Each region
// costs one engine output, so drawing a whole section takes two.
struct choices_fixture : ::testing::Test
{
    arrangement_builder b;
    choices_fixture()
    {
        for (std::uint64_t n = 1; n <= 4; ++n) {
            b.add_section(n, 8,
                          {{1, make_lane({make_region(n * 10, 0, 1, 50.0f),
                                          make_region(n * 10 + 1, 2, 1, 50.0f)})}});
        }
    }
    // Reads the builder at the time of the call. Old items must therefore be made before an edit
    // and new items after it.
    timeline_items items(std::initializer_list<std::uint64_t> ns) const
    {
        return make_timeline_items(b, ids_of(ns));
    }
    // Section n's lane on track 1 replaced.
    void set_lane(std::uint64_t n, lane l)
    {
        b.a.sections = b.a.sections.update(sid(n), [&](section s) {
            s.regions = s.regions.set(tid(1), l);
            return s;
        });
    }
};

// Redrawing is switched on here, but it applies to changed items only, so equal lists leave the
// engine where it was.
TEST_F(choices_fixture, identical_items_keep_the_choices_and_draw_nothing)
{
    util::random_engine engine;
    const auto old_items = items({1, 2, 3});
    const auto choices = make_timeline_choices(engine, old_items);
    const auto before = engine;
    EXPECT_EQ(update_timeline_choices(engine, old_items, old_items, choices, true), choices);
    EXPECT_EQ(engine, before);
}

TEST_F(choices_fixture, an_appended_section_draws_only_for_itself)
{
    util::random_engine engine;
    const auto old_items = items({1, 2});
    const auto choices = make_timeline_choices(engine, old_items);
    const auto before = engine;
    const auto result =
        update_timeline_choices(engine, old_items, items({1, 2, 3}), choices, false);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.take(2), choices);
    EXPECT_EQ(result[2].section_id, sid(3));
    // Two outputs for section 3's two regions, and none for the sections already there.
    EXPECT_EQ(outputs_between(before, engine), 2);
}

TEST_F(choices_fixture, removing_the_first_item_erases_its_choice)
{
    util::random_engine engine;
    const auto old_items = items({1, 2, 3});
    const auto choices = make_timeline_choices(engine, old_items);
    const auto before = engine;
    const auto result = update_timeline_choices(engine, old_items, items({2, 3}), choices, false);
    // Sections 2 and 3 keep their choices although their index and start time changed.
    EXPECT_EQ(result, choices.drop(1));
    EXPECT_EQ(engine, before);
}

// Runs the same edit with both values of the last argument. Without redrawing, the old choice is
// kept and only the new region is drawn; with it, all three regions are drawn again.
TEST_F(choices_fixture, a_gained_region_is_drawn_alone_unless_redrawing_changed_items)
{
    util::random_engine engine;
    const auto old_items = items({1});
    const auto choices = make_timeline_choices(engine, old_items);
    b.a.sections = b.a.sections.update(sid(1), [](section s) {
        s.regions = s.regions.update(
            tid(1), [](const lane& l) { return l.push_back(make_region(99, 6, 1, 100.0f)); });
        return s;
    });
    const auto new_items = items({1});

    // Each variant gets its own copy of the engine, so both start from the same point and their
    // outputs can be counted separately.
    auto keep = engine;
    const auto kept = update_timeline_choices(keep, old_items, new_items, choices, false);
    EXPECT_EQ(outputs_between(engine, keep), 1);
    // Region 99 has probability 100, so it is sure to be chosen and the expected set is known in
    // advance. It still costs one output.
    auto expected = choices[0].regions.insert(rid(99));
    EXPECT_EQ(kept[0].regions, expected);

    auto redraw = engine;
    const auto drawn = update_timeline_choices(redraw, old_items, new_items, choices, true);
    EXPECT_EQ(outputs_between(engine, redraw), 3);
    EXPECT_EQ(drawn[0].regions.count(rid(99)), 1u);
}

TEST_F(choices_fixture, a_redraw_that_comes_out_the_same_keeps_the_choice_shared)
{
    // Regions that always sound draw the same set again: the earlier states
    // keep sharing it.
    b.add_section(5, 8,
                  {{1, make_lane({make_region(50, 0, 1, 100.0f), make_region(51, 2, 1, 100.0f)})}});
    util::random_engine engine;
    const auto old_items = items({1, 5});
    const auto choices = make_timeline_choices(engine, old_items);
    // Region 51 moves from beat 2 to beat 3. The item now differs, which triggers the redraw, but
    // the set of sounding regions cannot.
    set_lane(5, make_lane({make_region(50, 0, 1, 100.0f), make_region(51, 3, 1, 100.0f)}));
    const auto before = engine;
    const auto result = update_timeline_choices(engine, old_items, items({1, 5}), choices, true);
    EXPECT_EQ(outputs_between(before, engine), 2);
    EXPECT_EQ(result, choices);
    // Equality would also hold for a fresh copy. Comparing identities shows that the old set
    // itself was kept, though two outputs were spent on drawing it.
    EXPECT_EQ(result[1].regions.identity(), choices[1].regions.identity());
    EXPECT_EQ(result[0].regions.identity(), choices[0].regions.identity());
}

TEST_F(choices_fixture, a_replaced_region_keeps_the_current_choice)
{
    util::random_engine engine;
    const auto old_items = items({2});
    const auto choices = make_timeline_choices(engine, old_items);
    // Region 21 is swapped for 77, so the lane has two regions before and after, the kind of
    // change the heuristic above does not report.
    set_lane(2, make_lane({make_region(20, 0, 1, 50.0f), make_region(77, 2, 1, 100.0f)}));
    const auto before = engine;
    const auto result = update_timeline_choices(engine, old_items, items({2}), choices, false);
    EXPECT_EQ(result, choices);
    EXPECT_EQ(engine, before);
    // Region 77 has probability 100, so its absence proves that it was never drawn.
    EXPECT_EQ(result[0].regions.count(rid(77)), 0u);
}

TEST_F(choices_fixture, a_changed_lane_shifts_the_greedy_alignment)
{
    // [A, B, C] -> [A, B', C, D]: B' is inserted, B changes into C and C into D.
    util::random_engine engine;
    const auto old_items = items({1, 2, 3});
    const auto choices = make_timeline_choices(engine, old_items);
    // The new lane on track 2 makes section 2's item unequal to the old one, so the alignment
    // cannot match it in place.
    b.a.sections = b.a.sections.update(sid(2), [](section s) {
        s.regions = s.regions.set(tid(2), make_lane({make_region(55, 0, 1, 50.0f)}));
        return s;
    });
    const auto new_items = items({1, 2, 3, 4});
    const auto before = engine;
    const auto result = update_timeline_choices(engine, old_items, new_items, choices, false);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0], choices[0]);
    // B' (3 regions), C (2) and D (2) drawn afresh, in that order.
    EXPECT_EQ(outputs_between(before, engine), 7);
    // Whatever the alignment did, each choice must belong to the section of the item at its own
    // index.
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(result[k].section_id, new_items[k].section_id);
    }
}

// A memo may save work but must not show in the result: the choices and the number of engine
// outputs have to be those of the plain passes.
TEST_F(choices_fixture, both_passes_through_a_memo_match_the_plain_passes)
{
    // Uneven sections, an empty one and a one-region one, inserted and
    // changed between kept ones: the current then the next choices, each
    // pass with a memo and without.
    b.add_section(5, 8, {{1, make_lane({make_region(50, 0, 1, 100.0f)})}, {2, lane{}}});
    b.add_section(6, 4);
    // Mixes the dependent cases: regions 72 and 73 share group 3 across two lanes, and region 74
    // has probability 0 but is linked to 71, which has probability 100.
    b.add_section(7, 16,
                  {{1, make_lane({make_region(70, 0, 1, 30.0f), make_region(71, 2, 1, 100.0f),
                                  grouped(make_region(72, 4, 1, 60.0f), 3)})},
                   {2, make_lane({grouped(make_region(73, 0, 1, 90.0f), 3),
                                  linked_to(make_region(74, 2, 1, 0.0f), 71)})}});
    // Must be made before set_lane, since the old choices belong to section 2 with two regions.
    const auto old_items = items({1, 2, 3});
    set_lane(2, make_lane({make_region(20, 0, 1, 50.0f), make_region(21, 2, 1, 50.0f),
                           make_region(22, 4, 1, 100.0f)}));
    // Sections 5 and 7 appear twice, so one pass meets the same regions more than once.
    const auto new_items = items({5, 1, 7, 2, 6, 7, 3, 5});
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        util::random_engine engine{seed};
        const auto curr = make_timeline_choices(engine, old_items);
        const auto next = make_timeline_choices(engine, old_items);

        auto plain = engine;
        const auto plain_curr = update_timeline_choices(plain, old_items, new_items, curr, false);
        const auto plain_next = update_timeline_choices(plain, old_items, new_items, next, true);
        // One memo serves both passes of a seed, as the second must also come out right with what
        // the first left in it. The next seed starts with an empty one.
        region_draw_memo memo;
        auto memoized = engine;
        const auto memo_curr =
            update_timeline_choices(memoized, old_items, new_items, curr, false, &memo);
        const auto memo_next =
            update_timeline_choices(memoized, old_items, new_items, next, true, &memo);
        ASSERT_EQ(memo_curr, plain_curr) << seed;
        ASSERT_EQ(memo_next, plain_next) << seed;
        // Equal engines mean that both ways took the same outputs, so anything drawn later agrees
        // as well.
        ASSERT_EQ(memoized, plain) << seed;
    }
}

// Two old items come with no choices. The mismatch has to raise an error, since choices are
// matched to old items by position.
TEST_F(choices_fixture, choices_that_do_not_line_up_are_reported)
{
    util::random_engine engine;
    const auto old_items = items({1, 2});
    EXPECT_THROW(update_timeline_choices(engine, old_items, items({1, 2}), {}, false),
                 std::runtime_error);
}

// The section starts at 10 s and its 4 beats end at 12 s. The region starts 1 s in and lasts 2 s,
// so its tail ends at 13 s. The overhang's start is the section's, 10 s, and not the region's, 11
// s.
TEST(timeline_overhangs, tails_are_recorded_carried_and_dropped_in_order)
{
    section s;
    s.duration = 4;
    s.regions = lane_map{}.set(tid(1), make_lane({make_region(1, 2, 2)})); // 4 beats at 120 bpm
    const auto first = update_overhangs({}, s, 3, 120.0, seconds{10.0});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].start.count(), 10.0);
    EXPECT_EQ(first[0].end.count(), 13.0);
    EXPECT_EQ(first[0].item_index, 3u);
    EXPECT_EQ(first[0].regions.count(tid(1)), 1u);

    section quiet;
    quiet.duration = 4;
    EXPECT_TRUE(update_overhangs({}, quiet, 0, 120.0, seconds{0.0}).empty());
    // At 12 s the tail still has a second to go and is passed on unchanged, with its original item
    // index 3.
    EXPECT_EQ(update_overhangs(first, quiet, 4, 120.0, seconds{12.0}), first);
    // A tail ending exactly where the new section starts no longer sounds in it and is dropped.
    EXPECT_TRUE(update_overhangs(first, quiet, 4, 120.0, seconds{13.0}).empty());

    // A shorter later tail goes before the longer earlier one.
    section short_tail;
    short_tail.duration = 1;
    short_tail.regions = lane_map{}.set(tid(2), make_lane({make_region(2, 0.5, 0.5)}));
    // The new region starts 0.25 s in and lasts 0.5 s, so it ends at 12.75 s, past its section's
    // end at 12.5 s but before the earlier tail's 13 s.
    const auto both = update_overhangs(first, short_tail, 4, 120.0, seconds{12.0});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].item_index, 4u);
    EXPECT_EQ(both[1].item_index, 3u);

    // Equal ends keep the older one first.
    section same_end;
    same_end.duration = 0.5;
    same_end.regions = lane_map{}.set(tid(2), make_lane({make_region(3, 0.25, 0.375)}));
    // The region ends at 12.5 + 0.125 + 0.375 = 13 s. These values are exact in binary, so this is
    // a true tie with the earlier tail and not a near miss.
    const auto tie = update_overhangs(first, same_end, 5, 120.0, seconds{12.5});
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].end.count(), 13.0);
    EXPECT_EQ(tie[1].end.count(), 13.0);
    EXPECT_EQ(tie[0].item_index, 3u);
}

// Starts at 1 s and lasts 1 s, which is exactly the section's 2 s. Only a region that ends later
// than its section leaves an overhang.
TEST(timeline_overhangs, a_region_ending_at_the_section_end_has_no_tail)
{
    section s;
    s.duration = 4;
    s.regions = lane_map{}.set(tid(1), make_lane({make_region(1, 2, 1)})); // ends at beat 4
    EXPECT_TRUE(update_overhangs({}, s, 0, 120.0, seconds{0.0}).empty());
}

} // namespace
} // namespace osr::model
