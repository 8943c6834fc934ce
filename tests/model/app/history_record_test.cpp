// Recording into the history: merges, gestures, documents, stored actions.

#include "osr/model/app/history.hpp"

#include "osr/model/arrangement/initial.hpp"
#include "tests/model/app/history_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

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
    h = history{};
    record(restored_action{"/w.osr", restored_doc, document_with(saved)}, 0);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(labels(0),
              (std::vector<std::string>{"File loaded: /w.osr", "Document restored: /w.osr"}));
    EXPECT_EQ(current_arrangement(h), working);
    EXPECT_EQ(h.editor.view.offset_x, 3.0);
    EXPECT_FALSE(can_undo(h));

    h = history{};
    record(restored_action{"/w.osr", restored_doc, std::nullopt}, 0);
    EXPECT_EQ(labels(0), std::vector<std::string>{"Document restored: /w.osr"});
    h = history{};
    record(restored_action{"", restored_doc, std::nullopt}, 0);
    EXPECT_EQ(labels(0), std::vector<std::string>{"Document restored"});
    EXPECT_EQ(current_file_path(h), "");
}

// A restored document may be saved nowhere else: what is opened or made after
// it, and a restore over what is open, add a root of their own, and a jump
// still reaches every document.
TEST_F(history_fixture, a_restored_document_stays_beside_what_is_opened_around_it)
{
    const arrangement saved = initial_arrangement(util::random_engine{3});
    arrangement working = saved;
    working.bpm = 91.0;
    const arrangement other = initial_arrangement(util::random_engine{5});
    struct row
    {
        const char* name;
        std::function<void(history_fixture&)> before; // what the history holds first
        recordable_action after;
        // The labels of every entry, in order; the last entry is current.
        std::vector<std::vector<std::string>> labels;
    };
    const auto restored = [&](history_fixture& f) {
        f.record(restored_action{"/w.osr", document_with(working), document_with(saved)}, 0);
    };
    const std::vector<row> rows{
        {"an open after the restore",
         restored,
         loaded_action{"/o.osr", document_with(other)},
         {{"File loaded: /w.osr", "Document restored: /w.osr"}, {"File loaded: /o.osr"}}},
        {"an open of the restored document's own file",
         restored,
         loaded_action{"/w.osr", document_with(saved)},
         {{"File loaded: /w.osr", "Document restored: /w.osr"}, {"File loaded: /w.osr"}}},
        {"a new document after the restore",
         restored,
         clear_action{util::random_engine{9}},
         {{"File loaded: /w.osr", "Document restored: /w.osr"}, {"New document"}}},
        {"a restore over an open document",
         [&](history_fixture& f) {
             f.record(loaded_action{"/o.osr", document_with(other)}, 0);
         },
         restored_action{"/w.osr", document_with(working), document_with(saved)},
         {{"File loaded: /o.osr"}, {"File loaded: /w.osr", "Document restored: /w.osr"}}},
        {"a restore without a saved document over an edited one",
         [&](history_fixture& f) {
             f.new_document();
             f.record(bpm(97), 5000);
         },
         restored_action{"", document_with(working), std::nullopt},
         {{"New document"}, {"Change bpm to: 97.00 bpm"}, {"Document restored"}}},
        {"an open with nothing restored starts afresh",
         [&](history_fixture& f) {
             f.record(loaded_action{"/o.osr", document_with(other)}, 0);
         },
         loaded_action{"/w.osr", document_with(saved)},
         {{"File loaded: /w.osr"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        h = history{};
        r.before(*this);
        record(r.after, 10000);
        ASSERT_EQ(h.entries.size(), r.labels.size());
        for (std::size_t i = 0; i < r.labels.size(); ++i)
            EXPECT_EQ(labels(i), r.labels[i]) << i;
        EXPECT_EQ(h.position, h.entries.size() - 1);
        if (r.labels.size() > 1) {
            // The document recorded last is a root of its own, and the one
            // before it is a jump away, as it was.
            EXPECT_FALSE(can_undo(h));
            const arrangement last = current_arrangement(h);
            apply(jump_action{h.entries.size() - 2});
            EXPECT_NE(current_arrangement(h), last);
        }
    }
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
