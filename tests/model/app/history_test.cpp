/*
 * Checks how a history moves between its entries and what each move does to the position, the
 * links and the editor. The entries form a tree kept in one list: undo_index names the parent and
 * redo_index the child that redo follows, while an entry naming itself has nowhere to go in that
 * direction. Edits that need an entry of their own are stamped about two seconds apart, because
 * closer ones would merge. Several tests compare identity() to show that a list was passed on
 * untouched and not rebuilt with equal contents.
 */
#include "osr/model/app/history.hpp"

#include "osr/model/arrangement/initial.hpp"
#include "osr/util/workers.hpp"
#include "tests/model/app/history_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

TEST_F(history_fixture, empty_history_answers_empty_and_ignores_moves)
{
    EXPECT_EQ(current_file_path(h), "");
    EXPECT_EQ(current_arrangement(h), arrangement{});
    EXPECT_FALSE(can_undo(h));
    EXPECT_FALSE(can_redo(h));
    // Comparing addresses shows that the live editor itself is returned, not a copy.
    EXPECT_EQ(&current_editor(h), &h.editor);

    // Index 0 is out of range here too, since there is no entry to jump to.
    const std::vector<history_action> moves{undo_action{}, redo_action{}, jump_action{0},
                                            cancel_gesture_action{drag}, clear_history_action{}};
    for (const auto& move : moves) {
        apply(move);
        EXPECT_TRUE(h.entries.empty()) << move.value.index();
        EXPECT_EQ(h.position, 0u);
        EXPECT_EQ(h.editor, editor{});
    }
}

TEST_F(history_fixture, first_record_is_a_root_without_selections)
{
    record(add_track_after_selection(), 0);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(entry(0).undo_index, 0u);
    EXPECT_EQ(entry(0).redo_index, 0u);
    // The action does change the selection, but a root has no earlier state to go back to, so no
    // pair is stored.
    EXPECT_FALSE(entry(0).selections);
    EXPECT_FALSE(can_undo(h));
    EXPECT_FALSE(can_redo(h));
    EXPECT_EQ(label(0), "Add new track");
    EXPECT_EQ(entry(0).time, at_ms(0));

    new_document(5000);
    // The count stays at one: the new document replaces the earlier root instead of following it.
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(label(0), "New document");
    EXPECT_EQ(entry(0).file_path, "");
    EXPECT_EQ(current_arrangement(h), initial_arrangement(util::random_engine{7}));
    EXPECT_EQ(h.editor, reset_editor(editor{}, current_arrangement(h)));
}

TEST_F(history_fixture, edit_undo_edit_opens_a_branch_and_redo_follows_each)
{
    new_document(0);
    record(bpm(100), 2000); // B
    apply(undo_action{});
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(entry(0).redo_index, 1u);
    // Within a second of B, but the position is not on the last entry.
    record(bpm(90), 2500); // C, a second child of A
    ASSERT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(h.position, 2u);
    // Recording C turns A's redo link from 1 to 2; B stays in the list with A as its parent, so it
    // can still be reached.
    EXPECT_EQ(entry(0).redo_index, 2u);
    EXPECT_EQ(entry(1).undo_index, 0u);
    EXPECT_EQ(entry(2).undo_index, 0u);
    EXPECT_EQ(label(0), "New document");
    EXPECT_EQ(label(1), "Change bpm to: 100.00 bpm");
    EXPECT_EQ(label(2), "Change bpm to: 90.00 bpm");

    // Undo and redo along the newer branch.
    apply(undo_action{});
    EXPECT_EQ(h.position, 0u);
    EXPECT_TRUE(can_redo(h));
    EXPECT_EQ(entry(0).redo_index, 2u);
    apply(redo_action{});
    EXPECT_EQ(h.position, 2u);
    EXPECT_EQ(current_bpm(), 90.0);

    // The older branch is reached by a jump; undoing from there makes redo
    // follow it.
    apply(jump_action{1});
    EXPECT_EQ(current_bpm(), 100.0);
    // A jump moves the position but leaves the parent's redo link on the newer branch.
    EXPECT_EQ(entry(0).redo_index, 2u);
    apply(undo_action{});
    EXPECT_EQ(h.position, 0u);
    // Undo writes the index it leaves into the parent, so the link goes from 2 back to 1.
    EXPECT_EQ(entry(0).redo_index, 1u);
    apply(redo_action{});
    EXPECT_EQ(h.position, 1u);
    EXPECT_EQ(current_bpm(), 100.0);
    EXPECT_FALSE(can_redo(h));
    EXPECT_TRUE(can_undo(h));
}

TEST_F(history_fixture, undo_and_redo_walk_a_chain)
{
    new_document(0);
    record(bpm(100), 2000);
    record(bpm(110), 4000);
    apply(undo_action{});
    EXPECT_EQ(h.position, 1u);
    // Entry 1 is a middle link: its redo_index leads to 2 and its undo_index to 0, which the next
    // undo follows.
    EXPECT_EQ(entry(1).redo_index, 2u);
    apply(undo_action{});
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(entry(0).redo_index, 1u);
    EXPECT_FALSE(can_undo(h));
    apply(undo_action{}); // at the root
    EXPECT_EQ(h.position, 0u);
    apply(redo_action{});
    EXPECT_EQ(current_bpm(), 100.0);
    apply(redo_action{});
    EXPECT_EQ(current_bpm(), 110.0);
    apply(redo_action{}); // nothing to redo
    EXPECT_EQ(h.position, 2u);
    EXPECT_EQ(h.entries.size(), 3u);
}

TEST_F(history_fixture, jump_to_the_current_or_past_the_end_changes_nothing)
{
    new_document(0);
    record(bpm(100), 2000);
    // Scrolling first gives the editor a value that a jump would visibly lose if it reset the
    // view.
    apply(scroll_to(42.0));
    const history before = h;
    // With two entries, 1 is the current position, 2 is the first index past the end, and the last
    // value is the largest the type holds, which would wrap to 0 if a bounds check added one to
    // it.
    for (std::uint64_t index : {std::uint64_t{1}, std::uint64_t{2}, ~std::uint64_t{0}}) {
        apply(jump_action{index});
        EXPECT_EQ(h.position, 1u);
        EXPECT_EQ(h.editor, before.editor);
        EXPECT_EQ(h.entries.identity(), before.entries.identity());
    }
}

TEST_F(history_fixture, moves_restore_the_selections_of_selection_edits)
{
    new_document(0);
    const selection before = h.editor.selection;
    record(add_track_after_selection(), 2000);
    ASSERT_EQ(h.entries.size(), 2u);
    ASSERT_TRUE(entry(1).selections);
    const selection after = h.editor.selection;
    ASSERT_NE(before, after);
    EXPECT_EQ(entry(1).selections->first, before);
    EXPECT_EQ(entry(1).selections->second, after);

    // Undo takes the first selection of the entry it leaves; redo takes the second of the entry it
    // enters.
    apply(undo_action{});
    EXPECT_EQ(h.editor.selection, before);
    apply(redo_action{});
    EXPECT_EQ(h.editor.selection, after);
    apply(undo_action{});
    // Arriving by a jump restores the entry's second selection, just as redo does.
    apply(jump_action{1});
    EXPECT_EQ(h.editor.selection, after);

    // An arrangement action carries no selections.
    record(bpm(80), 4000);
    EXPECT_FALSE(entry(2).selections);
}

TEST_F(history_fixture, clearing_keeps_the_current_entry_alone)
{
    new_document(0);
    // Entries 1 to 4 hold 61 to 64 bpm, stamped 2 s apart so that none merge.
    for (int i = 1; i < 5; ++i)
        record(bpm(60 + i), i * 2000);
    // Standing in the middle leaves entries on both sides, so the clear has to drop older and
    // newer ones alike.
    apply(jump_action{2});
    // A copy is needed because the clear replaces h, and the kept entry moves from index 2 to 0.
    const snapshot kept = entry(2);
    apply(clear_history_action{});
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(entry(0).undo_index, 0u);
    EXPECT_EQ(entry(0).redo_index, 0u);
    EXPECT_EQ(entry(0).arrangement, kept.arrangement);
    EXPECT_EQ(entry(0).time, kept.time);
    EXPECT_EQ(label(0), "Change bpm to: 62.00 bpm");
    EXPECT_FALSE(can_undo(h));
    EXPECT_FALSE(can_redo(h));
}

TEST_F(history_fixture, editor_actions_change_only_the_editor)
{
    new_document(0);
    record(bpm(100), 2000);
    // The undo leaves an entry ahead of the position, which scrolling must not discard as a new
    // edit's branch would bypass it.
    apply(undo_action{});
    const auto entries = h.entries;
    apply(scroll_to(12.5));
    EXPECT_EQ(h.editor.view.offset_x, 12.5);
    EXPECT_EQ(h.entries.identity(), entries.identity());
    EXPECT_EQ(h.position, 0u);
}

TEST_F(history_fixture, entries_share_what_an_edit_did_not_change)
{
    new_document(0);
    record(bpm(100), 2000);
    const auto& a = entry(0).arrangement;
    const auto& b = entry(1).arrangement;
    // A tempo edit touches none of these three containers, so both entries refer to the same
    // storage and an extra entry stays cheap.
    EXPECT_EQ(a.tracks.identity(), b.tracks.identity());
    EXPECT_EQ(a.sections.identity(), b.sections.identity());
    EXPECT_EQ(a.track_order.identity(), b.track_order.identity());
}

TEST_F(history_fixture, edit_failures_reach_the_caller_and_leave_its_history)
{
    new_document(0);
    const history before = h;
    // update is called directly so that the exception is caught at its source; no new history is
    // returned, and h must still hold what it held before.
    EXPECT_THROW(
        update(h,
               record_action{edit_action{edit_sections_action{reorder_sections_action{99, 0}}},
                             at_ms(5000)},
               cache),
        std::runtime_error);
    EXPECT_EQ(h.entries.identity(), before.entries.identity());
    EXPECT_EQ(h.editor, before.editor);
}

// The application reducer widens the history's effect into its own.
TEST(history_effect, converts_to_a_wider_effect)
{
    using wide_action = std::variant<history_action, messenger_action>;
    auto [h, effect] = update(history{}, undo_action{}, audio_cache{});
    // The conversion itself is the check, made when the test is compiled; the cast below only
    // keeps the unused variable from raising a warning.
    const store::effect<wide_action, store::deps<util::workers&>> wide = effect;
    (void)wide;
    EXPECT_TRUE(effect.is_noop());
}

} // namespace
} // namespace osr::model
