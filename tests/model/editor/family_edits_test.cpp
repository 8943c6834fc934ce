/*
 * Checks edits that work on an arrangement and an editor together, in three families: selected
 * sections, the timeline, and tracks. A test sets up a selection, passes both values to update()
 * and looks at the pair that comes back. The calls leave the fixture as it was, so several actions
 * can start from the same f.a and f.e while std::tie refills a and e. Timelines are compared as
 * lists of section numbers and track orders as strings of letters, with a marker of their own for
 * newly made sections and tracks.
 */
#include "osr/model/editor/edit_selected_sections.hpp"
#include "osr/model/editor/edit_timeline.hpp"
#include "osr/model/editor/edit_tracks.hpp"

#include "osr/model/arrangement/labels.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "tests/support/log_capture.hpp"

#include "section_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;
using numbers_t = std::vector<std::uint64_t>;

// Gives the first and last selected item index. The list is sorted, so its ends are enough, but it
// must not be empty: front() and back() are undefined then.
std::pair<std::size_t, std::size_t> selected_items(const editor& e)
{
    const auto v = sorted_section_selection(e.selection, e.timeline);
    return {v.front(), v.back()};
}

::testing::AssertionResult lanes_sorted(const arrangement& a)
{
    for (const auto& s : a.sections) {
        for (const auto& [t, l] : s.regions) {
            // Writing the bound as k + 1 < size keeps an empty lane out of the loop, where size -
            // 1 would wrap to a huge unsigned number. Equal start times count as sorted.
            for (std::size_t k = 0; k + 1 < l.size(); ++k) {
                if (l[k + 1].start_time < l[k].start_time) {
                    return ::testing::AssertionFailure() << "unsorted lane in " << s.name;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// An empty arrangement is enough, because these labels come from the action's own values. The bpm
// is printed with two decimals, and the lock flag chooses between "Lock" and "Unlock".
TEST(selected_section_edits, labels)
{
    const arrangement a;
    struct
    {
        edit_selected_sections_action action;
        const char* label;
    } cases[] = {
        {delete_selected_sections_action{}, "Delete selected sections"},
        {remove_selected_sections_from_timeline_action{}, "Remove selected sections from timeline"},
        {duplicate_selected_sections_action{true}, "Duplicate selected sections"},
        {change_selected_sections_bpm_action{120.0},
         "Change bpm to 120.00 bpm for current section selection"},
        {change_selected_sections_signature_action{{6, 8}},
         "Change time signature to 6/8 for current section selection"},
        {change_selected_sections_bpm_lock_action{true}, "Lock bpm for current section selection"},
        {change_selected_sections_signature_lock_action{false},
         "Unlock time signature for current section selection"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.action, a), c.label);
    }
}

// Items 2 and 5, S3 and S1, are selected with a gap between them. Their copies go in together
// behind item 5, in timeline order, and numbers() shows the new ids as 0. S2, formerly item 6,
// moves to the end.
TEST(selected_section_edits, duplicates_after_the_last_selected_item)
{
    section_fixture f({1, 2, 3, 4, 5, 1, 2});
    f.e.selection = picks({make_pick(2, 0, f.t(0), section_n(3), region_n(1), 0, 1),
                           make_pick(5, 0, f.t(0), section_n(1), region_n(2), 0, 1)});
    const auto [a, e] = update(f.a, f.e, duplicate_selected_sections_action{false});
    const auto n = section_fixture::numbers(a.timeline.ids);
    EXPECT_EQ(n, (numbers_t{1, 2, 3, 4, 5, 1, 0, 0, 2}));
    EXPECT_EQ(a.sections.at(a.timeline.ids[6]).name, "S6"); // the copy of S3 first
    EXPECT_EQ(a.sections.at(a.timeline.ids[7]).name, "S7");
    // The selection moves from the originals to the copies.
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{6}, std::size_t{7}));
    // Nothing selected: nothing.
    f.e.selection = cursor{{}, time_pos{section_n(1), 9, {}}, 0};
    EXPECT_EQ(update(f.a, f.e, duplicate_selected_sections_action{false}), std::pair(f.a, f.e));
}

TEST(selected_section_edits, delete_remove_and_tempo)
{
    section_fixture f({1, 2, 3, 2});
    // The range covers items 1 and 2, S2 and S3. Deleting takes the sections themselves, so the
    // second showing of S2 at item 3 goes too and S1 alone is left.
    f.e.selection = time_selection{{}, f.p(1, 0), f.p(2, 1), {}, -1};
    auto [a, e] = update(f.a, f.e, delete_selected_sections_action{});
    EXPECT_EQ(a.sections.find(section_n(2)), nullptr);
    EXPECT_EQ(a.sections.find(section_n(3)), nullptr);
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1}));
    // The editor is not fitted to the shorter timeline by this call; it comes back as it was
    // given.
    EXPECT_EQ(e, f.e);

    // Removing takes out the two items and keeps the sections, so S2 remains at item 3's place in
    // the order. The selection is emptied.
    std::tie(a, e) = update(f.a, f.e, remove_selected_sections_from_timeline_action{});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1, 2}));
    EXPECT_EQ(a.sections, f.a.sections);
    EXPECT_EQ(e.selection, (selection{region_selection{}}));

    // A cursor outside the timeline: the arrangement's own tempo.
    f.e.selection = cursor{{}, time_pos{section_n(1), 9, {}}, 0};
    std::tie(a, e) = update(f.a, f.e, change_selected_sections_bpm_action{90.0});
    EXPECT_EQ(a.bpm, 90.0);
    // A tempo change can fall back on the arrangement. Locking, deleting and removing need a
    // selected section, so without one they change nothing.
    EXPECT_EQ(update(f.a, f.e, change_selected_sections_bpm_lock_action{true}).first, f.a);
    EXPECT_EQ(update(f.a, f.e, delete_selected_sections_action{}).first, f.a);
    EXPECT_EQ(update(f.a, f.e, remove_selected_sections_from_timeline_action{}).first, f.a);

    // Locking writes the tempo of 120 into S3 as its own. The signature is not locked by that, so
    // the signature change at the same cursor still goes to the arrangement.
    f.e.selection = cursor{{}, f.p(2, 1), 0};
    std::tie(a, e) = update(f.a, f.e, change_selected_sections_bpm_lock_action{true});
    EXPECT_EQ(a.sections.at(section_n(3)).bpm, 120.0);
    std::tie(a, e) = update(a, e, change_selected_sections_signature_action{{3, 4}});
    EXPECT_EQ(a.signature, (signature{3, 4}));

    // A position only the editor's timeline holds.
    f.a.timeline.ids = f.a.timeline.ids.take(2);
    EXPECT_THROW(update(f.a, f.e, delete_selected_sections_action{}), std::out_of_range);
}

TEST(timeline_edits, labels)
{
    const arrangement a;
    EXPECT_EQ(describe(split_selected_regions_by_sections_action{}, a),
              "Split selected regions by sections");
    EXPECT_EQ(describe(connect_current_timeline_action{}, a), "Connect current timeline");
    EXPECT_EQ(describe(add_and_select_section_in_timeline_action{}, a),
              "Add and select section in timeline");
    EXPECT_EQ(describe(replace_and_select_section_in_timeline_action{}, a),
              "Replace and select section in timeline");
    EXPECT_EQ(describe(change_timeline_section_duration_action{}, a), "Change section duration");
}

TEST(timeline_edits, the_worked_split_of_a_region_past_its_section)
{
    // 16-beat sections at 120 bpm; 8 beats from beat 12, fade-out 3 s.
    section_fixture f({1, 2}, 2, 16.0);
    f.lane(1, 0, {make_region(region_n(1), 12.0, 4.0, 0.5, 3.0)});
    f.lane(2, 0, {make_region(region_n(2), 4.0, 1.0)});
    f.refresh();
    f.e.selection = picks({pick_of(f.a, f.items(), 0, 0, 0)});
    // The region runs from beat 12 to beat 20, 4 beats past its section's end. It is cut to 2 s,
    // and the fade-out loses the 2 s that were cut off: 3 - 2 = 1.
    const auto [a, e] = update(f.a, f.e, split_selected_regions_by_sections_action{});
    const auto& cut = lane_of(a, section_n(1), f.t(0)).at(0);
    EXPECT_EQ(cut.id, region_n(1));
    EXPECT_EQ(cut.duration_raw, 2.0);
    EXPECT_EQ(cut.fade_out_duration, 1.0);
    const auto next = lane_of(a, section_n(2), f.t(0));
    ASSERT_EQ(next.size(), 2u);
    // The rest starts at beat 0 of the next section and reads on from 2 s in the buffer, so the
    // sound continues where the cut part stops. It has to stand before region 2 at beat 4.
    EXPECT_EQ(next[0].start_time, 0.0);
    EXPECT_EQ(next[0].duration_raw, 2.0);
    EXPECT_EQ(next[0].buffer_start, 2.0);
    EXPECT_EQ(next[1].id, region_n(2));
    EXPECT_EQ(e, f.e);
}

TEST(timeline_edits, a_rest_over_three_sections_stays_sorted)
{
    // Four 8-beat sections; on track 0 of section 1 a region from beat 6 for
    // 14 beats (7 s): 2 beats in its own section, 8 in the next, 4 after.
    // Sections 2 and 3 already hold later regions on that track.
    section_fixture f({1, 2, 3, 4}, 4);
    f.lane(1, 0, {make_region(region_n(1), 6.0, 7.0)});
    f.lane(2, 0, {make_region(region_n(2), 2.0, 0.5), make_region(region_n(3), 6.0, 0.5)});
    f.lane(3, 0, {make_region(region_n(4), 5.0, 0.5)});
    f.refresh();
    f.e.selection = picks({pick_of(f.a, f.items(), 0, 0, 0)});
    // The 7 s divide into 1, 4 and 2 s. The rest is 6 s long on entering section 2, is cut again
    // after that section's 8 beats, and enters section 3 with its buffer at 1 + 4 = 5 s.
    const auto [a, e] = update(f.a, f.e, split_selected_regions_by_sections_action{});
    EXPECT_TRUE(lanes_sorted(a));
    EXPECT_EQ(lane_of(a, section_n(1), f.t(0)).at(0).duration_raw, 1.0);
    // The new piece starts at beat 0, so it belongs in front of the regions at beats 2 and 6;
    // appending it would break the lane's order. It overlaps both, and they keep their lengths.
    const auto second = lane_of(a, section_n(2), f.t(0));
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].start_time, 0.0);
    EXPECT_EQ(second[0].duration_raw, 4.0) << "cut at its own section's end";
    EXPECT_EQ(second[1].id, region_n(2)) << "the later regions are not cut";
    EXPECT_EQ(second[2].id, region_n(3));
    EXPECT_EQ(second[2].duration_raw, 0.5);
    const auto third = lane_of(a, section_n(3), f.t(0));
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[0].start_time, 0.0);
    EXPECT_EQ(third[0].duration_raw, 2.0);
    EXPECT_EQ(third[0].buffer_start, 5.0);
    EXPECT_EQ(third[1].id, region_n(4));
}

TEST(timeline_edits, a_repeated_section_splits_once_per_item)
{
    // S1 twice, then S2: the region's tail from item 0 also shows in item 1's
    // overhangs, where only item 1's own tail counts.
    section_fixture f({1, 1, 2}, 2);
    f.lane(1, 0, {make_region(region_n(1), 6.0, 2.0)});
    f.refresh();
    pick_table all;
    // Both picks show the same region in S1's one lane. Once one showing is cut, the lane holds a
    // 1 s region that no longer passes the section's end, yet the other showing still has to hand
    // on its tail.
    for (std::size_t i = 0; i < 2; ++i) {
        all = all.insert(pick_of(f.a, f.items(), i, 0, 0));
    }
    f.e.selection = region_selection{all};
    const auto [a, e] = update(f.a, f.e, split_selected_regions_by_sections_action{});
    EXPECT_EQ(lane_of(a, section_n(2), f.t(0)).size(), 1u);
    const auto own = lane_of(a, section_n(1), f.t(0));
    // Item 0's tail lands in S1 itself, at beat 0, because item 1 shows S1 again; item 1's tail
    // goes to S2. A third entry here would mean that a tail was counted twice.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].start_time, 0.0);
    EXPECT_EQ(own[1].id, region_n(1));
    EXPECT_EQ(own[1].duration_raw, 1.0);
    EXPECT_TRUE(lanes_sorted(a));
}

TEST(timeline_edits, what_the_split_leaves_alone)
{
    section_fixture f({1, 2}, 2);
    // At beat 7 for 4 beats the region does pass the end of its 8-beat section. What stops the
    // split is therefore the selection or the item, not a region that fits.
    f.lane(1, 0, {make_region(region_n(1), 7.0, 2.0)});
    f.refresh();
    // Not a region selection, or no picks.
    f.e.selection = cursor{tracks_of({f.t(0)}), f.p(0, 7), 0};
    EXPECT_EQ(update(f.a, f.e, split_selected_regions_by_sections_action{}), std::pair(f.a, f.e));
    f.e.selection = region_selection{};
    EXPECT_EQ(update(f.a, f.e, split_selected_regions_by_sections_action{}), std::pair(f.a, f.e));
    // The last item, and a region that starts after its section's end.
    EXPECT_EQ(split_region_at_section_end(f.a, f.e.timeline, 1, f.t(0),
                                          make_region(region_n(1), 7.0, 2.0)),
              f.a);
    // Beat 9 lies beyond the section's 8 beats, so no part of the region would stay in its
    // section.
    EXPECT_EQ(split_region_at_section_end(f.a, f.e.timeline, 0, f.t(0),
                                          make_region(region_n(1), 9.0, 2.0)),
              f.a);
}

TEST(timeline_edits, adding_replacing_and_connecting)
{
    section_fixture f({1, 2});
    // An empty position appends at item 2, position 0 inserts in front, and replacing item 1 takes
    // S2's place. The selection lands on the item just placed. The calls start from f again, so
    // their results do not build on one another.
    auto [a, e] = update(f.a, f.e, add_and_select_section_in_timeline_action{{}, section_n(3)});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1, 2, 3}));
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{2}, std::size_t{2}));
    std::tie(a, e) = update(f.a, f.e, add_and_select_section_in_timeline_action{0, section_n(3)});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{3, 1, 2}));
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{0}, std::size_t{0}));
    std::tie(a, e) =
        update(f.a, f.e, replace_and_select_section_in_timeline_action{1, section_n(4)});
    EXPECT_EQ(section_fixture::numbers(a.timeline.ids), (numbers_t{1, 4}));
    EXPECT_EQ(selected_items(e), std::pair(std::size_t{1}, std::size_t{1}));
    SCOPED_TRACE("connect");
    std::tie(a, e) = update(f.a, f.e, connect_current_timeline_action{});
    // The path goes into the current form, and the timeline's one pair of neighbours gets weight
    // 100.
    EXPECT_EQ(f.current_form(a).transition_probabilities.at({section_n(1), section_n(2)}), 100.0f);
}

TEST(timeline_edits, changing_a_section_duration_keeps_the_item_in_view)
{
    section_fixture f({1, 2, 1, 1});
    f.e.view.offset_x = 100.0;
    // The third showing of S1: two earlier ones grow by 4 beats (2 s) each.
    auto [a, e] = update(f.a, f.e, change_timeline_section_duration_action{3, 12.0});
    EXPECT_EQ(a.sections.at(section_n(1)).duration, 12.0);
    // Going from 8 to 12 beats adds 2 s at 120 bpm. Items 0 and 2 show S1 ahead of item 3 and push
    // it back by 4 s, so at 320 pixels per second the offset grows by 1280 to 1380.
    EXPECT_EQ(e.view.offset_x, 100.0 + 2 * 2.0 * 320.0);
    // Nothing comes before item 0, so its own new length does not move the view.
    std::tie(a, e) = update(f.a, f.e, change_timeline_section_duration_action{0, 2.0});
    EXPECT_EQ(e.view.offset_x, 100.0);
    // One earlier showing shrinks by 6 beats, which is 3 s or 960 pixels. 100 - 960 would be
    // negative, so the offset stops at 0.
    std::tie(a, e) = update(f.a, f.e, change_timeline_section_duration_action{2, 2.0});
    EXPECT_EQ(e.view.offset_x, 0.0);
    // Lengths the arrangement refuses change nothing, the view included.
    for (const double bad : {0.0, -4.0, double{NAN}, double{INFINITY}}) {
        // NaN needs a row of its own: comparisons such as bad <= 0 are false for it, so a check
        // for positive lengths can miss it.
        EXPECT_EQ(update(f.a, f.e, change_timeline_section_duration_action{3, bad}),
                  std::pair(f.a, f.e))
            << bad;
    }
    // The four items end at index 3. Index 4 throws even though 8.0 is the length the sections
    // already have.
    EXPECT_THROW(update(f.a, f.e, change_timeline_section_duration_action{4, 8.0}),
                 std::out_of_range);
}

// Tracks A to E.
struct track_fixture : section_fixture
{
    // The base's tracks are replaced by the builder's five, so index 0 is A and index 4 is E. B
    // gets a region at beat 1 of S1, and D one at beat 2 of S2. refresh() comes last, once tracks
    // and lanes are in place.
    track_fixture() : section_fixture({1, 2})
    {
        arrangement_builder b;
        b.add_tracks(5);
        a.tracks = b.a.tracks;
        a.track_order = b.a.track_order;
        lane(1, 1, {make_region(region_n(1), 1.0, 0.5)});
        lane(2, 3, {make_region(region_n(2), 2.0, 0.5)});
        refresh();
    }
    // Spells out the track order. An id whose w0 lies in 0x100 to 0x1ff counts as a fixture track
    // and becomes 'A' plus its w1; other ids, such as those of copies, become a quote mark.
    std::string names(const arrangement& arr) const
    {
        std::string s;
        for (const auto& id : arr.track_order) {
            s += id.w0 >= 0x100 && id.w0 < 0x200 ? static_cast<char>('A' + id.w1) : '\'';
        }
        return s;
    }
};

TEST(track_edits, labels)
{
    const arrangement a;
    EXPECT_EQ(describe(delete_tracks_action{}, a), "Delete tracks");
    EXPECT_EQ(describe(delete_selected_tracks_action{}, a), "Delete selected tracks");
    EXPECT_EQ(describe(duplicate_selected_tracks_action{}, a), "Duplicate selected tracks");
    // Comparing with describe() of the arrangement's own action ties the two labels together,
    // whatever their wording is.
    const track_action pan = change_panning_action{0.5f};
    EXPECT_EQ(describe(change_selected_tracks_action{{}, pan}, a),
              describe(arrangement_track_selection_action{{}, {}, pan}));
    EXPECT_EQ(describe(change_all_tracks_action{{}, pan}, a),
              describe(arrangement_track_all_action{{}, pan}));
}

TEST(track_edits, duplicating_after_the_last_selected_track)
{
    track_fixture f;
    // B, D and a track the arrangement does not have. The unknown id yields no copy, so two new
    // tracks appear, both behind D.
    f.e.selection = cursor{tracks_of({f.t(1), f.t(3), track_n(9)}), f.p(0, 1), 1};
    const auto [a, e] = update(f.a, f.e, duplicate_selected_tracks_action{});
    EXPECT_EQ(f.names(a), "ABCD''E");
    // The selection now holds the copies. The first of them, the copy of B, has brought B's region
    // in S1 along.
    EXPECT_EQ(track_selection(e.selection), tracks_of({a.track_order[4], a.track_order[5]}));
    EXPECT_EQ(lane_of(a, section_n(1), a.track_order[4]).size(), 1u);
    f.e.selection = cursor{{}, f.p(0, 1), 0};
    const auto [same, _] = update(f.a, f.e, duplicate_selected_tracks_action{});
    EXPECT_EQ(same, f.a);
}

TEST(track_edits, deleting_fixes_the_selection)
{
    track_fixture f;
    const selection c = cursor{tracks_of({f.t(1), f.t(2)}), f.p(0, 1), 1};
    f.e.selection = c;
    // B leaves the selection with its track and C stays. E was not selected, so its removal shows
    // in the track order alone. The cursor's position is kept.
    auto [a, e] = update(f.a, f.e, delete_tracks_action{tracks_of({f.t(1), f.t(4)})});
    EXPECT_EQ(f.names(a), "ACD");
    EXPECT_EQ(e.selection, (selection{cursor{tracks_of({f.t(2)}), f.p(0, 1), 1}}));

    const auto p1 = pick_of(f.a, f.items(), 0, 1, 0);
    const auto p3 = pick_of(f.a, f.items(), 1, 3, 0);
    f.e.selection = picks({p1, p3});
    std::tie(a, e) = update(f.a, f.e, delete_tracks_action{tracks_of({f.t(1)})});
    // The pick on B goes with its track, and the pick on D stays.
    EXPECT_EQ(e.selection, (selection{picks({p3})}));
    // f.e still holds both picks, so B and D are deleted and no pick is left. The selection
    // becomes a cursor without tracks at item 0, beat 1, where B's region started.
    std::tie(a, e) = update(f.a, f.e, delete_selected_tracks_action{});
    EXPECT_EQ(f.names(a), "ACE");
    EXPECT_EQ(e.selection, (selection{cursor{{}, f.p(0, 1), 0}}));
}

TEST(track_edits, changing_selected_or_all_tracks)
{
    track_fixture f;
    f.e.selection = cursor{tracks_of({f.t(1), f.t(2)}), f.p(0, 1), 1};
    auto [a, e] =
        update(f.a, f.e, change_selected_tracks_action{f.t(1), change_panning_action{0.5f}});
    // B is the given track, but the change also reaches C, the other selected one. A is not
    // selected and keeps its panning.
    EXPECT_EQ(a.tracks.at(f.t(2)).panning, 0.5f);
    EXPECT_EQ(a.tracks.at(f.t(0)).panning, 0.0f);
    std::tie(a, e) =
        update(f.a, f.e, change_all_tracks_action{f.t(1), change_panning_action{0.5f}});
    // A is outside the selection and is changed this time. The editor plays no part in the result
    // and comes back equal.
    EXPECT_EQ(a.tracks.at(f.t(0)).panning, 0.5f);
    EXPECT_EQ(e, f.e);
}

} // namespace
} // namespace osr::model
