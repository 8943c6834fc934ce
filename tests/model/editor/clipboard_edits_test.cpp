/*
 * Applies clipboard actions to an arrangement and an editor at a given time and checks both
 * results. Copy and cut store an item made of the whole arrangement, the timeline, the selection
 * and the time, and paste reads its regions back from such an item. Duplicate pastes directly and
 * leaves the clipboard alone. Pasted regions get new ids, and the selection moves to what was
 * pasted.
 */
#include "osr/model/editor/clipboard_edits.hpp"

#include "osr/model/editor/selection_queries.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace test;

// Adds the clipboard's calls to the shared fixture, whose a and e are the state each action starts
// from.
struct clipboard_fixture : edit_fixture
{
    // Leaves the fixture as it is, so repeated calls start from the same state. A test that builds
    // on a result has to assign it to f.e or call update itself.
    std::pair<arrangement, editor> apply(edit_clipboard_action act,
                                         clipboard_time now = fixed_time) const
    {
        return update(a, e, std::move(act), now);
    }

    // 2 s to 4 s on track 1: Y's region, whole.
    selection y_range() const
    {
        // A position is an item's index and the seconds into that item. Item 1 starts at 2 s, so
        // p(1, 2) is 4 s.
        return time_selection{tracks_of({t1}), p(1, 0), p(1, 2), p(1, 0), 1};
    }
};

TEST(clipboard_edits, labels)
{
    const arrangement a;
    struct
    {
        edit_clipboard_action action;
        const char* label;
    } cases[] = {
        {split_action{{}, seconds{1.234}, false}, "Split at 1.23s"},
        {copy_action{}, "Copy current selection"},
        {cut_action{}, "Cut timeline selection"},
        {paste_action{}, "Paste clipboard item"},
        {duplicate_action{}, "Duplicate"},
        {paste_at_action{3, seconds{2.5}, {}}, "Paste clipboard at second 2.5, track 3"},
        {paste_at_action{-1, seconds{2.0}, {}}, "Paste clipboard at second 2, track -1"},
    };
    // Split rounds its time to two decimals, while paste prints it as short as it can. The track
    // number appears as given, even -1; limiting it is left to the paste itself.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.action, a), c.label);
    }
}

TEST(clipboard_edits, copy_adds_only_what_copies_something)
{
    clipboard_fixture f;
    f.e.selection = cursor{tracks_of({f.t1}), f.p(1, 1.5), 1};
    // A cursor covers no region, so neither the arrangement nor the clipboard may change.
    EXPECT_EQ(f.apply(copy_action{}), std::pair(f.a, f.e));
    // A range over a gap of the track.
    f.e.selection = time_selection{tracks_of({f.t1}), f.p(1, 2.5), f.p(1, 3), f.p(1, 2.5), 1};
    EXPECT_EQ(f.apply(copy_action{}), std::pair(f.a, f.e));

    f.e.selection = f.y_range();
    auto [a, e] = f.apply(copy_action{});
    EXPECT_EQ(a, f.a) << "the generator too";
    ASSERT_EQ(e.clipboard.items.size(), 1u);
    // The item holds the complete arrangement, not just the regions in the range, so later edits
    // cannot alter what was copied.
    EXPECT_EQ(e.clipboard.items[0], (clipboard_item{f.a, f.e.timeline, f.y_range(), fixed_time}));
    // Once more at the same time: one item; at another time: a second one.
    f.e = e;
    EXPECT_EQ(f.apply(copy_action{}).second.clipboard.items.size(), 1u);
    const auto later = fixed_time + std::chrono::seconds{1};
    EXPECT_EQ(f.apply(copy_action{}, later).second.clipboard.items.size(), 2u);
}

TEST(clipboard_edits, paste_without_an_item_changes_nothing)
{
    clipboard_fixture f;
    EXPECT_EQ(f.apply(paste_action{}), std::pair(f.a, f.e));
    EXPECT_EQ(f.apply(paste_at_action{0, seconds{1}, {}}), std::pair(f.a, f.e));
    f.e.clipboard.items = f.e.clipboard.items.push_back(clipboard_item{});
    // The list has only index 0, so index 4 names no item and paste must not read past the end.
    f.e.clipboard.selected = 4;
    EXPECT_EQ(f.apply(paste_action{}), std::pair(f.a, f.e));
}

TEST(clipboard_edits, duplicate_pastes_after_the_selection)
{
    clipboard_fixture f;
    f.e.selection = f.y_range();
    const auto [a, e] = f.apply(duplicate_action{});
    const auto l = lane_of(a, f.y, f.t1);
    ASSERT_EQ(l.size(), 2u);
    // The 2 s range is pasted where it ends, so the copy starts 2 s after the original: 1.0 + 2.0.
    EXPECT_EQ(l[1].start_time, 3.0);
    EXPECT_NE(l[1].id, f.ry);
    EXPECT_TRUE(e.clipboard.items.empty());
    const auto& ts = std::get<time_selection>(e.selection);
    // The selection moves from 2 s to 4 s onto the copy, 4 s to 6 s, so another duplicate would
    // carry on from there.
    EXPECT_EQ(ts.start.to_seconds(f.items()).count(), 4.0);
    EXPECT_EQ(ts.end.to_seconds(f.items()).count(), 6.0);
    EXPECT_EQ(ts.time_anchor, ts.start);
    EXPECT_EQ(ts.tracks, tracks_of({f.t1}));
    EXPECT_EQ(ts.track_anchor, 1);
    EXPECT_NE(a.generator, f.a.generator);
}

TEST(clipboard_edits, paste_at_a_place_and_past_the_last_track)
{
    clipboard_fixture f;
    f.e.selection = f.y_range();
    const auto item = clipboard_item{f.a, f.e.timeline, f.y_range(), fixed_time};
    // Track index 9 of two counts as 2: one new track.
    const auto [a, e] = f.apply(paste_at_action{9, seconds{0.5}, item});
    ASSERT_EQ(a.track_order.size(), 3u);
    // The region lies 1 s into the copied range, so it lands at 1.5 s in section X, which is 3
    // beats at 120 bpm.
    const auto l = lane_of(a, f.x, a.track_order[2]);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].start_time, 3.0); // 0.5 s + 1 s into item 0 at 120 bpm
    EXPECT_EQ(std::get<time_selection>(e.selection).tracks, tracks_of({a.track_order[2]}));
}

TEST(clipboard_edits, cut_then_paste_restores_under_new_identifiers)
{
    clipboard_fixture f;
    f.e.selection = picks({pick_of(f.a, f.items(), 1, 1, 0)});
    const auto [cut_a, cut_e] = f.apply(cut_action{});
    EXPECT_TRUE(lane_of(cut_a, f.y, f.t1).empty());
    // The cursor goes to where the region began, 1 s into item 1, so pasting straight away puts it
    // back in place.
    EXPECT_EQ(cut_e.selection, (selection{cursor{tracks_of({f.t1}), f.p(1, 1), 1}}));
    ASSERT_EQ(cut_e.clipboard.items.size(), 1u);
    // The item keeps the arrangement from before the cut; the one after it no longer has the
    // region to paste.
    EXPECT_EQ(cut_e.clipboard.items[0].arrangement, f.a);

    // Calls update directly because apply would start from the state before the cut.
    const auto [pasted, pasted_e] = update(cut_a, cut_e, paste_action{}, fixed_time);
    const auto l = lane_of(pasted, f.y, f.t1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].id, f.ry);
    EXPECT_EQ(l[0].start_time, 1.0);
    const auto& sel = std::get<region_selection>(pasted_e.selection);
    ASSERT_EQ(sel.regions.size(), 1u);
    EXPECT_EQ(sel.regions.begin()->region_id, l[0].id);

    // Cutting a cursor keeps the clipboard and the cursor.
    f.e.selection = cursor{tracks_of({f.t1}), f.p(1, 1.5), 1};
    EXPECT_EQ(f.apply(cut_action{}), std::pair(f.a, f.e));
}

TEST(clipboard_edits, split_on_one_track)
{
    clipboard_fixture f;
    // 3.5 s is 1.5 s into item 1, inside Y's region, so the region falls into two.
    const auto [a, e] = f.apply(split_action{f.t1, seconds{3.5}, true});
    ASSERT_EQ(lane_of(a, f.y, f.t1).size(), 2u);
    EXPECT_TRUE(std::holds_alternative<region_selection>(e.selection));
}

} // namespace
} // namespace osr::model
