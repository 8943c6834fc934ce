/*
 * Checks free helper functions for editing: picking a free group number, cutting a region at
 * either end, finding a section in an order, measuring and normalizing grids, and changing a
 * timeline or form. The group and grid tests walk tables of inputs and expected values, and stream
 * part of the input into the failure message so that a failing row can be found. The last two
 * tests pass the arrangement of an edit_fixture in and compare what comes back with the original,
 * so "nothing changed" is tested as plain equality.
 */
#include "osr/model/editor/edit_utilities.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

// 511 is included: with one number less a group would still be free, and the test that expects an
// exception would not get one.
std::set<int> all_groups()
{
    std::set<int> used;
    for (int n = 1; n <= 511; ++n) {
        used.insert(n);
    }
    return used;
}

// A free wanted number is returned as it is; otherwise the search counts up and wraps from 511 to
// 1. With 510, 511 and 1 used, wanting 510 tries those three in turn and ends at 2.
TEST(next_available_group, searches_one_to_511)
{
    struct
    {
        std::set<int> used;
        int wanted;
        int expected;
    } cases[] = {
        {{}, 7, 7},
        {{5, 6}, 5, 7},
        {{511}, 511, 1},
        {{510, 511, 1}, 510, 2},
        // Numbers outside the cycle start the search at 1.
        {{}, 0, 1},
        {{1, 2}, 600, 3},
        {{1}, -5, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_available_group(c.used, c.wanted), c.expected) << c.wanted;
    }
}

TEST(next_available_group, fails_when_all_are_used_whatever_it_wants)
{
    auto used = all_groups();
    // Starts inside and outside the cycle must both end in the exception instead of searching on.
    // FAIL() also returns from the test, so a call that succeeds stops the loop at that value.
    for (const int wanted : {1, 300, 511, 0, 512, 600, -5}) {
        try {
            next_available_group(used, wanted);
            FAIL() << wanted;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no available group!");
        }
    }
    // Numbers outside 1..511 in use never block the cycle, and 512 is never
    // handed out.
    used.erase(1);
    used.insert(512);
    EXPECT_EQ(next_available_group(used, 511), 1);
    EXPECT_EQ(next_available_group(used, 512), 1);
}

TEST(cut_region, end_and_start)
{
    const double bpm = 120.0;
    // Two seconds (4 beats) from beat 2, fades of 0.5 s in and 1.5 s out.
    const auto r = make_region(region_n(1), 2.0, 2.0, 0.5, 1.5);
    // At 120 bpm a beat lasts 0.5 s, so r ends at beat 6. A cut 0.005 beats before that end
    // returns the region unchanged, as does a start cut 0.005 beats after its start.
    EXPECT_EQ(cut_region_end(bpm, r, audio::beats_t{5.995}, audio::beats_t{0}), r);
    // Beat 4 leaves 2 beats, or 1 s. The fade-out loses the second that was cut off, 1.5 - 1 = 0.5
    // s, while the fade-in still fits.
    const auto half = cut_region_end(bpm, r, audio::beats_t{4}, audio::beats_t{0});
    EXPECT_EQ(half.duration_raw, 1.0);
    EXPECT_EQ(half.fade_out_duration, 0.5);
    EXPECT_EQ(half.fade_in_duration, 0.5);
    // Half a beat leaves 0.25 s. The fade-out would be 1.5 - 1.75 s and stops at 0; the 0.5 s
    // fade-in is limited to the length that is left.
    const auto short_end = cut_region_end(bpm, r, audio::beats_t{2.5}, audio::beats_t{0});
    EXPECT_EQ(short_end.duration_raw, 0.25);
    EXPECT_EQ(short_end.fade_out_duration, 0.0);
    EXPECT_EQ(short_end.fade_in_duration, 0.25);
    // The offset moves the region into the frame of the cut point.
    EXPECT_EQ(cut_region_end(bpm, r, audio::beats_t{14}, audio::beats_t{10}).duration_raw, 1.0);

    EXPECT_EQ(cut_region_start(bpm, r, audio::beats_t{2.005}, audio::beats_t{0}), r);
    // The start moves in beats but the buffer start in seconds: 2 beats later is 1 s further into
    // the audio. The fade-in is used up, and the 1.5 s fade-out is limited to the remaining 1 s.
    const auto late = cut_region_start(bpm, r, audio::beats_t{4}, audio::beats_t{0});
    EXPECT_EQ(late.start_time, 4.0);
    EXPECT_EQ(late.duration_raw, 1.0);
    EXPECT_EQ(late.buffer_start, 1.0);
    EXPECT_EQ(late.fade_in_duration, 0.0);
    EXPECT_EQ(late.fade_out_duration, 1.0);
}

TEST(section_position, first_match_or_the_last_position)
{
    const persist::flex_vector<uuid_for<section>> order{section_n(1), section_n(2), section_n(1)};
    EXPECT_EQ(section_position(order, section_n(1)), 0u);
    EXPECT_EQ(section_position(order, section_n(2)), 1u);
    // A missing section gives the last index, not the size, and an empty order gives 0, so the
    // result alone does not prove that the section is there.
    EXPECT_EQ(section_position(order, section_n(9)), 2u);
    EXPECT_EQ(section_position({}, section_n(9)), 0u);
}

// A step is the signature's lower number over the division, times the tuplet: an eighth in 6/8 is
// 1 beat, and 4/8 * 2/3 = 1/3. A zero division or zero upper number gives 0, 128 counts as 64, and
// a tuplet with a zero part is ignored.
TEST(grid, steps_in_beats)
{
    const signature four{4, 4};
    const signature six_eight{6, 8};
    struct
    {
        signature sig;
        grid g;
        double beats;
    } cases[] = {
        {four, {1, {0, 0}}, 4.0},       {four, {4, {0, 0}}, 1.0},        {four, {8, {0, 0}}, 0.5},
        {four, {8, {2, 3}}, 1.0 / 3.0}, {six_eight, {8, {0, 0}}, 1.0},   {four, {0, {0, 0}}, 0.0},
        {{0, 4}, {4, {0, 0}}, 0.0},     {four, {128, {0, 0}}, 4.0 / 64}, {four, {4, {0, 3}}, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(grid_to_beats(c.sig, c.g), c.beats) << c.g.div;
    }
}

// Divisions go to the nearest power of two up to 64. A tuplet worth a power of two is folded into
// the division, so eighths at 2/1 become quarters. 3/2 of a whole note, 6 beats in a 4-beat bar,
// loses its tuplet, while 3/2 of a quarter keeps it. The 1 << 30 rows could form products beyond
// 32 bits and must still end at 64.
TEST(grid, normalized_to_what_the_editor_offers)
{
    const signature four{4, 4};
    struct
    {
        signature sig;
        grid g;
        grid expected;
    } cases[] = {
        {four, {5, {0, 0}}, {4, {0, 0}}},
        {four, {6, {0, 0}}, {4, {0, 0}}}, // a tie goes down
        {four, {7, {0, 0}}, {8, {0, 0}}},
        {four, {100, {0, 0}}, {64, {0, 0}}},
        {four, {1, {0, 0}}, {1, {0, 0}}},
        {four, {1, {3, 2}}, {1, {0, 0}}},
        {four, {4, {3, 2}}, {4, {3, 2}}},
        {four, {8, {2, 1}}, {4, {0, 0}}},
        {four, {2, {2, 1}}, {1, {0, 0}}},
        {four, {4, {0, 0}}, {4, {0, 0}}},
        {four, {-4, {0, 0}}, {0, {0, 0}}},
        {four, {200, {1, 1}}, {64, {0, 0}}},
        {{0, 4}, {8, {2, 3}}, {8, {0, 0}}},
        {four, {1 << 30, {1, 1 << 30}}, {64, {0, 0}}},
        {four, {1 << 30, {3, 1 << 30}}, {64, {3, 1 << 30}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_grid(c.sig, c.g), c.expected)
            << c.g.div << " " << c.g.tuplet.first << "/" << c.g.tuplet.second;
    }
}

TEST(update_timeline_and_selection, applies_both_only_when_the_timeline_changes)
{
    edit_fixture f;
    f.e.selection = cursor{tracks_of({f.t0}), f.p(1, 0), 0};
    // Removing past the end changes nothing: the selection action is not applied.
    const auto [a0, e0] = update_timeline_and_selection(f.a, f.e, remove_timeline_item_action{9},
                                                        select_timeline_item_action{0});
    EXPECT_EQ(a0, f.a);
    EXPECT_EQ(e0, f.e);

    // Item 3 exists only once the section has been appended, so the selection action has to run
    // against the new timeline.
    const auto [a1, e1] = update_timeline_and_selection(
        f.a, f.e, add_timeline_item_action{std::nullopt, f.y}, select_timeline_item_action{3});
    ASSERT_EQ(a1.timeline.ids.size(), 4u);
    ASSERT_EQ(e1.timeline.items.size(), 4u);
    const auto& ts = std::get<time_selection>(e1.selection);
    EXPECT_EQ(ts.start, (time_pos{f.y, 3, audio::beats_t{0}}));
    EXPECT_EQ(ts.end, (time_pos{f.y, 3, audio::beats_t{4}}));
}

TEST(make_path_in_graph_for_sections, connects_consecutive_sections)
{
    edit_fixture f;
    form fm;
    fm.id = uuid_for<form>{1, 1};
    f.a.forms = f.a.forms.insert(fm);
    f.a.current_form = fm.id;
    const auto z = section_n(3);
    const auto a = make_path_in_graph_for_sections(f.a, {f.x, f.y, z});
    const auto& t = a.forms.at(fm.id).transition_probabilities;
    // Three sections make two pairs, each with weight 100. One section or none makes no pair, so
    // the arrangement comes back equal.
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at({f.x, f.y}), 100.0f);
    EXPECT_EQ(t.at({f.y, z}), 100.0f);
    EXPECT_EQ(make_path_in_graph_for_sections(f.a, {f.x}), f.a);
    EXPECT_EQ(make_path_in_graph_for_sections(f.a, {}), f.a);
}

} // namespace
} // namespace osr::model
