#include "osr/model/app/history.hpp"

#include "osr/model/arrangement/initial.hpp"
#include "osr/util/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using std::chrono::milliseconds;

const history_time t0{std::chrono::seconds{1'700'000'000}};

history_time at_ms(std::int64_t ms)
{
    return t0 + milliseconds{ms};
}

edit_action bpm(double value)
{
    return arrangement_action{change_bpm_action{value, {}}};
}

edit_action add_track()
{
    return arrangement_action{add_track_action{}};
}

// Adds a track after the selected ones and selects it: an edit that changes
// the arrangement and the selection.
edit_action add_track_after_selection()
{
    return edit_regions_action{add_track_after_selection_action{}};
}

const gesture_id drag{0x51, 0x52};
const gesture_id other_drag{0x61, 0x62};

editor_action scroll_to(double x)
{
    view_state v;
    v.offset_x = x;
    return update_view_action{v};
}

document_t document_with(arrangement a)
{
    document_t d;
    d.arrangement = std::move(a);
    d.editor = reset_editor(editor{}, d.arrangement);
    return d;
}

struct history_fixture : ::testing::Test
{
    audio_cache cache;
    history h;

    void apply(history_action action)
    {
        auto [next, effect] = update(h, std::move(action), cache);
        EXPECT_TRUE(effect.is_noop());
        h = std::move(next);
    }
    void record(recordable_action action, std::int64_t ms)
    {
        apply(record_action{std::move(action), at_ms(ms)});
    }
    void new_document(std::int64_t ms = 0) { record(clear_action{util::random_engine{7}}, ms); }

    const snapshot& entry(std::size_t i) const { return h.entries[i]; }
    std::string label(std::size_t i, std::size_t k = 0) const
    {
        return describe(entry(i).actions[k], entry(i).arrangement);
    }
    std::vector<std::string> labels(std::size_t i) const
    {
        std::vector<std::string> out;
        for (const auto& a : entry(i).actions)
            out.push_back(describe(a, entry(i).arrangement));
        return out;
    }
    double current_bpm() const { return current_arrangement(h).bpm; }
    std::size_t track_count() const { return current_arrangement(h).track_order.size(); }
};

TEST_F(history_fixture, empty_history_answers_empty_and_ignores_moves)
{
    EXPECT_EQ(current_file_path(h), "");
    EXPECT_EQ(current_arrangement(h), arrangement{});
    EXPECT_FALSE(can_undo(h));
    EXPECT_FALSE(can_redo(h));
    EXPECT_EQ(&current_editor(h), &h.editor);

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
    EXPECT_FALSE(entry(0).selections);
    EXPECT_FALSE(can_undo(h));
    EXPECT_FALSE(can_redo(h));
    EXPECT_EQ(label(0), "Add new track");
    EXPECT_EQ(entry(0).time, at_ms(0));

    new_document(5000);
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
    EXPECT_EQ(entry(0).redo_index, 2u);
    apply(undo_action{});
    EXPECT_EQ(h.position, 0u);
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
    apply(scroll_to(42.0));
    const history before = h;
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

    apply(undo_action{});
    EXPECT_EQ(h.editor.selection, before);
    apply(redo_action{});
    EXPECT_EQ(h.editor.selection, after);
    apply(undo_action{});
    apply(jump_action{1});
    EXPECT_EQ(h.editor.selection, after);

    // An arrangement action carries no selections.
    record(bpm(80), 4000);
    EXPECT_FALSE(entry(2).selections);
}

TEST_F(history_fixture, quick_records_merge_inside_the_window)
{
    struct step
    {
        std::int64_t ms;
        std::size_t entries;
        std::size_t actions_in_last;
    };
    // 0.4 s, then 0.9 s after that, merge; 1.0 s after the last record does
    // not; a record stamped earlier than its entry (a clock set back) does.
    const std::vector<step> steps{{2000, 2, 1}, {2400, 2, 2}, {3300, 2, 3},
                                  {4300, 3, 1}, {3000, 3, 2}, {3999, 3, 3}};
    new_document(0);
    double value = 60;
    for (const auto& s : steps) {
        record(bpm(value += 1), s.ms);
        ASSERT_EQ(h.entries.size(), s.entries) << s.ms;
        EXPECT_EQ(h.entries.back().actions.size(), s.actions_in_last) << s.ms;
        EXPECT_EQ(h.entries.back().time, at_ms(s.ms));
        EXPECT_EQ(current_bpm(), value);
    }
    EXPECT_EQ(labels(1),
              (std::vector<std::string>{"Change bpm to: 61.00 bpm", "Change bpm to: 62.00 bpm",
                                        "Change bpm to: 63.00 bpm"}));
    // Undo of a merged entry goes back past all its actions.
    apply(undo_action{});
    EXPECT_EQ(current_bpm(), 63.0);
}

// Opening, saving and restoring are not edits: an edit a moment later gets an
// entry of its own and can be undone; a second edit still merges into the
// first. Edits still join a new document's entry.
TEST_F(history_fixture, an_edit_right_after_a_document_record_can_be_undone)
{
    const arrangement a = initial_arrangement(util::random_engine{3});
    const std::vector<recordable_action> document_records{
        loaded_action{"/songs/a.osr", document_with(a)},
        restored_action{"/songs/a.osr", document_with(a), std::nullopt},
        restored_action{"", document_with(a), std::nullopt},
        restored_action{"/songs/a.osr", document_with(a), document_with(a)},
    };
    for (const auto& opened : document_records) {
        h = {};
        record(opened, 0);
        const double opened_bpm = current_bpm();
        record(bpm(61), 100);
        ASSERT_EQ(h.entries.size(), 2u) << describe(opened, a);
        EXPECT_TRUE(can_undo(h));
        record(bpm(62), 300);
        ASSERT_EQ(h.entries.size(), 2u);
        EXPECT_EQ(labels(1), (std::vector<std::string>{"Change bpm to: 61.00 bpm",
                                                       "Change bpm to: 62.00 bpm"}));
        apply(undo_action{});
        EXPECT_EQ(h.position, 0u);
        EXPECT_EQ(current_bpm(), opened_bpm);
    }

    // Saved under another name, then edited at once.
    h = {};
    record(loaded_action{"/songs/a.osr", document_with(a)}, 0);
    record(saved_action{"/songs/b.osr", document_with(a)}, 5000);
    record(bpm(61), 5100);
    ASSERT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(label(1), "File saved as: /songs/b.osr");
    apply(undo_action{});
    EXPECT_EQ(h.position, 1u);

    h = {};
    new_document(0);
    record(bpm(61), 100);
    EXPECT_EQ(h.entries.size(), 1u);
    EXPECT_FALSE(can_undo(h));

    // A step of a gesture-less gesture action is an edit too.
    h = {};
    record(loaded_action{"/songs/a.osr", document_with(a)}, 0);
    record(gesture_action{gesture_id{}, bpm(73), 1}, 100);
    EXPECT_EQ(h.entries.size(), 2u);
    EXPECT_TRUE(can_undo(h));
}

TEST_F(history_fixture, merging_keeps_the_first_selection_and_takes_the_last)
{
    new_document(0);
    const selection before = h.editor.selection;
    record(add_track_after_selection(), 2000);
    record(add_track_after_selection(), 2300);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(entry(1).selections->first, before);
    EXPECT_EQ(entry(1).selections->second, h.editor.selection);
    // An arrangement action merged in keeps the pair.
    const auto pair = *entry(1).selections;
    record(bpm(99), 2600);
    EXPECT_EQ(entry(1).actions.size(), 3u);
    EXPECT_EQ(*entry(1).selections, pair);
}

TEST_F(history_fixture, an_edit_that_changes_nothing_adds_no_entry_but_moves_the_editor)
{
    new_document(0);
    record(add_track(), 2000);
    record(add_track(), 4000);
    apply(editor_action{selection_action{select_track_action{0}}});
    const selection on_first = h.editor.selection;
    record(edit_selection_action{selection_move_down_action{}}, 6000);
    EXPECT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(h.entries.back().actions.size(), 1u);
    EXPECT_NE(h.editor.selection, on_first);
}

TEST_F(history_fixture, gesture_steps_apply_to_the_state_before_the_gesture)
{
    new_document(0);
    record(add_track(), 2000);
    apply(editor_action{selection_action{select_track_action{0}}});
    const selection at_start = h.editor.selection;
    const auto base_order = current_arrangement(h).track_order;
    ASSERT_GE(base_order.size(), 2u);
    const double base_bpm = current_bpm();

    // Each step applies to the base with the selection from before the
    // gesture (track 0), so adding a track after the selection always puts it
    // at index 1: the second step changes nothing and is not kept. Applied to
    // the previous result, it would add one at index 2.
    const std::vector<edit_action> steps{add_track_after_selection(), add_track_after_selection(),
                                         bpm(150), add_track_after_selection()};
    for (std::size_t k = 0; k < steps.size(); ++k)
        record(gesture_action{drag, steps[k], 0}, 2100 + static_cast<std::int64_t>(k) * 5000);
    ASSERT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(entry(2).gesture, drag);
    EXPECT_EQ(labels(2), (std::vector<std::string>{"Add new track", "Change bpm to: 150.00 bpm",
                                                   "Add new track"}));
    const auto order = current_arrangement(h).track_order;
    ASSERT_EQ(order.size(), base_order.size() + 1);
    EXPECT_EQ(order[0], base_order[0]);
    EXPECT_EQ(order[2], base_order[1]);
    EXPECT_EQ(current_bpm(), base_bpm);
    EXPECT_EQ(entry(2).selections->first, at_start);
    EXPECT_NE(h.editor.selection, at_start);

    // Cancelling another gesture, or from an earlier position, does nothing.
    apply(cancel_gesture_action{other_drag});
    apply(cancel_gesture_action{gesture_id{}});
    EXPECT_EQ(h.entries.size(), 3u);
    apply(jump_action{1});
    apply(cancel_gesture_action{drag});
    EXPECT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(h.position, 1u);

    apply(jump_action{2});
    apply(cancel_gesture_action{drag});
    EXPECT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.position, 1u);
    EXPECT_EQ(entry(1).redo_index, 1u);
    EXPECT_FALSE(can_redo(h));
    EXPECT_EQ(current_arrangement(h).track_order, base_order);
    EXPECT_EQ(h.editor.selection, at_start);
}

TEST_F(history_fixture, relative_gesture_steps_accumulate_in_one_entry)
{
    new_document(0);
    const auto base_tracks = track_count();
    record(gesture_action{drag, add_track(), 1}, 2000);
    record(gesture_action{drag, add_track(), 1}, 9000);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(entry(1).actions.size(), 2u);
    EXPECT_EQ(track_count(), base_tracks + 2);
    EXPECT_FALSE(entry(1).selections);

    // A plain edit never merges into a gesture's entry, nor a step of another
    // gesture, nor a step into a plain entry.
    record(bpm(70), 9100);
    EXPECT_EQ(h.entries.size(), 3u);
    record(gesture_action{other_drag, bpm(71), 1}, 9200);
    EXPECT_EQ(h.entries.size(), 4u);
    record(bpm(72), 12000);
    record(gesture_action{gesture_id{}, bpm(73), 1}, 12100);
    EXPECT_EQ(h.entries.size(), 5u);
    EXPECT_EQ(h.entries.back().actions.size(), 2u);
}

TEST_F(history_fixture, a_root_gesture_entry_is_not_cancelled)
{
    record(gesture_action{drag, add_track(), 0}, 0);
    ASSERT_EQ(h.entries.size(), 1u);
    apply(cancel_gesture_action{drag});
    EXPECT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(track_count(), 1u);
}

TEST_F(history_fixture, clearing_keeps_the_current_entry_alone)
{
    new_document(0);
    for (int i = 1; i < 5; ++i)
        record(bpm(60 + i), i * 2000);
    apply(jump_action{2});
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
    apply(undo_action{});
    const auto entries = h.entries;
    apply(scroll_to(12.5));
    EXPECT_EQ(h.editor.view.offset_x, 12.5);
    EXPECT_EQ(h.entries.identity(), entries.identity());
    EXPECT_EQ(h.position, 0u);
}

TEST_F(history_fixture, documents_loaded_saved_and_restored)
{
    arrangement a = initial_arrangement(util::random_engine{3});
    arrangement changed = a;
    changed.bpm = 133.0;

    record(loaded_action{"/songs/a.osr", document_with(a)}, 0);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(label(0), "File loaded: /songs/a.osr");
    EXPECT_EQ(current_file_path(h), "/songs/a.osr");

    // Saving what the entry holds under its own path adds nothing.
    record(saved_action{"/songs/a.osr", document_with(a)}, 5000);
    EXPECT_EQ(h.entries.size(), 1u);
    // Saving under another path starts a root that undo cannot leave.
    record(saved_action{"/songs/b.osr", document_with(a)}, 5100);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(label(1), "File saved as: /songs/b.osr");
    EXPECT_EQ(entry(1).undo_index, 1u);
    EXPECT_EQ(entry(0).redo_index, 0u);
    EXPECT_FALSE(can_undo(h));
    apply(undo_action{});
    EXPECT_EQ(h.position, 1u);

    // Loading replaces everything.
    record(loaded_action{"/songs/c.osr", document_with(changed)}, 9000);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(current_arrangement(h), changed);
    EXPECT_EQ(h.editor, document_with(changed).editor);
}

TEST_F(history_fixture, restored_documents)
{
    const arrangement saved = initial_arrangement(util::random_engine{3});
    arrangement working = saved;
    working.bpm = 96.0;
    document_t restored_doc = document_with(working);
    restored_doc.editor.view.offset_x = 3.0;

    // Restored as saved: the loaded entry alone, the restored editor live.
    record(restored_action{"/w.osr", document_with(saved), document_with(saved)}, 0);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(labels(0), std::vector<std::string>{"File loaded: /w.osr"});

    // With unsaved changes: one entry holding both actions.
    record(restored_action{"/w.osr", restored_doc, document_with(saved)}, 0);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(labels(0),
              (std::vector<std::string>{"File loaded: /w.osr", "Document restored: /w.osr"}));
    EXPECT_EQ(current_arrangement(h), working);
    EXPECT_EQ(h.editor.view.offset_x, 3.0);
    EXPECT_FALSE(can_undo(h));

    record(restored_action{"/w.osr", restored_doc, std::nullopt}, 0);
    EXPECT_EQ(labels(0), std::vector<std::string>{"Document restored: /w.osr"});
    record(restored_action{"", restored_doc, std::nullopt}, 0);
    EXPECT_EQ(labels(0), std::vector<std::string>{"Document restored"});
    EXPECT_EQ(current_file_path(h), "");
}

TEST_F(history_fixture, entries_share_what_an_edit_did_not_change)
{
    new_document(0);
    record(bpm(100), 2000);
    const auto& a = entry(0).arrangement;
    const auto& b = entry(1).arrangement;
    EXPECT_EQ(a.tracks.identity(), b.tracks.identity());
    EXPECT_EQ(a.sections.identity(), b.sections.identity());
    EXPECT_EQ(a.track_order.identity(), b.track_order.identity());
}

TEST_F(history_fixture, a_plain_recordable_action_is_stamped_with_the_clock)
{
    const auto before = std::chrono::system_clock::now();
    apply(recordable_action{bpm(100)});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_GE(entry(0).time, before);
    EXPECT_LE(entry(0).time, after);
}

TEST_F(history_fixture, edit_failures_reach_the_caller_and_leave_its_history)
{
    new_document(0);
    const history before = h;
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
    const store::effect<wide_action, store::deps<util::workers&>> wide = effect;
    (void)wide;
    EXPECT_TRUE(effect.is_noop());
}

TEST(stored_action, keeps_the_action_as_recorded_in_a_few_words)
{
    EXPECT_LE(sizeof(stored_action), 64u);
    const std::vector<recordable_action> actions{
        bpm(77),
        gesture_action{drag, add_track_after_selection(), 3},
        clear_action{util::random_engine{11}},
        loaded_action{"/l", document_with(initial_arrangement(util::random_engine{1}))},
        saved_action{"/s", document_t{}},
        restored_action{"/r", document_t{}, document_t{}},
    };
    const arrangement a;
    for (const auto& action : actions) {
        const stored_action stored(action);
        const recordable_action back = stored;
        EXPECT_EQ(stored.index(), action.value.index());
        EXPECT_EQ(back.value.index(), action.value.index());
        EXPECT_EQ(describe(stored, a), describe(action, a));
    }
    const auto g = std::get<gesture_action>(stored_action(actions[1]).get().value);
    EXPECT_EQ(g.gesture, drag);
    EXPECT_EQ(g.mode, 3);
    EXPECT_TRUE(std::holds_alternative<edit_regions_action>(g.action.value));
    EXPECT_EQ(std::get<clear_action>(stored_action(actions[2]).get().value).generator,
              util::random_engine{11});
    EXPECT_EQ(std::get<loaded_action>(stored_action(actions[3]).get().value).document,
              std::get<loaded_action>(actions[3].value).document);
    EXPECT_TRUE(std::get<restored_action>(stored_action(actions[5]).get().value).saved_document);
}

} // namespace
} // namespace osr::model
