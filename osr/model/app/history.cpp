/*
 * Applies history actions to a tree of snapshots held in one flat vector, whose undo and redo
 * links are indices into that vector. Recording actions go through `record`, which computes the
 * next arrangement and editor and hands them to record_history_entry or append_root. Movements go
 * through `moved`, which changes the position and then fits the editor to the arrangement now
 * current. Since links are indices, entries are removed only from the tail or by replacing the
 * whole vector; anything else would leave links naming the wrong entry.
 */
#include "osr/model/app/history.hpp"

#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/visit.hpp"

#include <type_traits>

namespace osr::model {

namespace {

using detail::overloaded;

bool is_arrangement_edit(const edit_action& e)
{
    return std::holds_alternative<arrangement_action>(e.value);
}

// Read only for actions that arrive without a time; record_action brings its own. The cast gives
// the nanosecond type history_time needs where the system clock ticks in another unit.
history_time now()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// push_back returns the grown vector instead of changing its object, which is why results are
// assigned back throughout this code.
persist::vector<stored_action> one_action(const recordable_action& action)
{
    return persist::vector<stored_action>{}.push_back(stored_action(action));
}

// Moves through the history: `step` changes the position, the links and the
// selection; the editor is then re-derived for the arrangement now current.
template <class Step> history moved(history h, Step step)
{
    // Both are copied before `step` runs, because sync_editor compares the state left behind with
    // the one arrived at. The editor passed last already carries any selection `step` put back.
    const arrangement old_a = current_arrangement(h);
    const editor old_e = h.editor;
    step(h);
    h.editor = sync_editor(old_a, old_e, current_arrangement(h), std::move(h.editor));
    return h;
}

// For leaving an entry backwards, by undo or cancel: brings back the selection from before its
// first action. An entry without a pair leaves the selection alone.
void restore_before(history& h, const snapshot& s)
{
    if (s.selections)
        h.editor.selection = s.selections->first;
}

// For arriving at an entry, by redo or jump: brings back the selection from after its last action.
void restore_after(history& h, const snapshot& s)
{
    if (s.selections)
        h.editor.selection = s.selections->second;
}

// An entry may have several children but has one redo link, so the link set last decides where
// redo goes.
void set_redo(history& h, std::uint64_t index, std::uint64_t redo)
{
    h.entries = std::move(h.entries).update(index, [&](snapshot s) {
        s.redo_index = redo;
        return s;
    });
}

// The state a gesture step applies to: the current one for mode 1, else the
// state the gesture started from, with the selection it had then.
std::pair<arrangement, editor> gesture_base(const history& h, const gesture_action& g)
{
    if (g.mode != 0)
        return {current_arrangement(h), h.editor};
    if (h.entries.empty())
        return {arrangement{}, h.editor};
    std::uint64_t p = h.position;
    std::uint64_t last_visited = p;
    // Walks back through the entries of this gesture to the state before it. With entries 7 and 6
    // in the gesture and 6 made from 5, `p` goes 7, 6, 5 and `last_visited` ends at 6. A nil
    // gesture does not walk at all, as ordinary entries are nil too and would all match.
    while (!g.gesture.is_nil() && h.entries[p].gesture == g.gesture &&
           h.entries[p].undo_index != p) {
        last_visited = p;
        p = h.entries[p].undo_index;
    }
    // No step back was made, as for the first step of a gesture, so the edit builds on the current
    // state.
    if (p == h.position)
        return {current_arrangement(h), h.editor};
    const snapshot& base = h.entries[p];
    // If the walk stopped at a root that belongs to the gesture, that root is its oldest entry;
    // otherwise the last entry walked is. The `first` of its pair is the selection the gesture
    // began with.
    const bool root_of_gesture = base.gesture == g.gesture && base.undo_index == p;
    const snapshot& oldest = h.entries[root_of_gesture ? p : last_visited];
    editor e = h.editor;
    if (oldest.selections)
        e.selection = oldest.selections->first;
    return {base.arrangement,
            sync_editor(current_arrangement(h), h.editor, base.arrangement, std::move(e))};
}

// Edits of the arrangement yield no pair, so undoing them leaves the selection to sync_editor.
// Other edits keep both sides for undo and redo to put back.
std::optional<selection_pair> selections_of(const edit_action& edit, const selection& before,
                                            const editor& after)
{
    if (is_arrangement_edit(edit))
        return std::nullopt;
    return selection_pair{before, after.selection};
}

// A restored document stays in the history, whatever the user opens or makes
// after it in this run: its work may be saved nowhere else.
bool holds_restored_work(const history& h)
{
    // The loop compares bare indices, which avoids rebuilding whole documents with get(). This
    // stops the build if reordering the variant gives 5 another meaning.
    static_assert(
        std::is_same_v<std::variant_alternative_t<5, recordable_action_variant>, restored_action>);
    // Later actions can merge into the entry of a restore, so all its actions are looked at, not
    // just the last.
    for (const auto& entry : h.entries)
        for (const auto& a : entry.actions)
            if (a.index() == 5)
                return true;
    return false;
}

// A document of its own beside those the history holds: a root, which undo
// never leaves and nothing merges into.
history append_root(history h, const recordable_action& action, arrangement a, editor e,
                    std::string file_path, history_time time)
{
    // Both links name the new entry itself, which marks a root with nothing to redo. Earlier
    // entries keep their indices and can still be reached by a jump.
    const std::uint64_t n = h.entries.size();
    h.entries = std::move(h.entries).push_back(snapshot{
        n, n, one_action(action), std::move(a), std::move(file_path), time, gesture_id{}, {}});
    h.position = n;
    h.editor = std::move(e);
    return h;
}

history record(history h, const recordable_action& action, history_time time,
               const audio_cache& cache)
{
    return std::visit(
        overloaded{
            [&](const edit_action& edit) {
                const selection before = h.editor.selection;
                auto [a, e] = update(current_arrangement(h), h.editor, edit, cache, time);
                auto pair = selections_of(edit, before, e);
                // Read before the call, because `h` is moved into it and the order in which
                // arguments are evaluated is unspecified.
                auto path = current_file_path(h);
                return record_history_entry(std::move(h), action, std::move(a), std::move(e),
                                            std::move(path), time, gesture_id{}, std::move(pair),
                                            false);
            },
            [&](const gesture_action& g) {
                // The live selection, not that of the base state. When the step merges into an
                // entry that has a pair, that pair's own `first` is kept and this one is dropped.
                const selection before = h.editor.selection;
                auto [base_a, base_e] = gesture_base(h, g);
                auto [a, e] = update(std::move(base_a), std::move(base_e), g.action, cache, time);
                auto pair = selections_of(g.action, before, e);
                auto path = current_file_path(h);
                return record_history_entry(std::move(h), action, std::move(a), std::move(e),
                                            std::move(path), time, g.gesture, std::move(pair),
                                            false);
            },
            [&](const clear_action& c) {
                arrangement a = initial_arrangement(c.generator);
                editor e = reset_editor(h.editor, a);
                // With restored work present the new document joins the history as another root;
                // otherwise the final `true` below drops all earlier entries.
                if (holds_restored_work(h))
                    return append_root(std::move(h), action, std::move(a), std::move(e), {}, time);
                return record_history_entry(std::move(h), action, std::move(a), std::move(e), {},
                                            time, gesture_id{}, std::nullopt, true);
            },
            [&](const loaded_action& l) {
                if (holds_restored_work(h))
                    return append_root(std::move(h), action, l.document.arrangement,
                                       l.document.editor, l.path, time);
                return record_history_entry(std::move(h), action, l.document.arrangement,
                                            l.document.editor, l.path, time, gesture_id{},
                                            std::nullopt, true);
            },
            [&](const saved_action& s) {
                // Saving an unchanged arrangement under the current path adds no entry. Saving
                // under another path, the first save included, makes a new root, so undo cannot go
                // back across it.
                return record_history_entry(std::move(h), action, s.document.arrangement,
                                            s.document.editor, s.path, time, gesture_id{},
                                            std::nullopt, false);
            },
            [&](const restored_action& r) {
                // Restored over what is open (a session held back, asked
                // for), the open documents stay too.
                const bool keep = !h.entries.empty();
                bool fresh = !keep;
                if (r.saved_document) {
                    recordable_action saved{loaded_action{r.path, *r.saved_document}};
                    h = keep ? append_root(std::move(h), saved, r.saved_document->arrangement,
                                           r.saved_document->editor, r.path, time)
                             : record_history_entry(std::move(h), saved,
                                                    r.saved_document->arrangement,
                                                    r.saved_document->editor, r.path, time,
                                                    gesture_id{}, std::nullopt, true);
                    // The saved document is now in the history; recording the working one as fresh
                    // would throw it away.
                    fresh = false;
                } else if (keep) {
                    return append_root(std::move(h), action, r.document.arrangement,
                                       r.document.editor, r.path, time);
                }
                // After a saved document, this record has the same path, the same time and a nil
                // gesture. A working document that differs therefore merges into that root: one
                // entry with the loaded action, then the restored one, holding the working
                // arrangement.
                return record_history_entry(std::move(h), action, r.document.arrangement,
                                            r.document.editor, r.path, time, gesture_id{},
                                            std::nullopt, fresh);
            },
        },
        action.value);
}

} // namespace

std::string current_file_path(const history& h)
{
    // The position is 0 even without entries, so emptiness is tested before indexing.
    return h.entries.empty() ? std::string{} : h.entries[h.position].file_path;
}

const editor& current_editor(const history& h)
{
    return h.editor;
}

// Returned by value, so the result stays valid while the entries are replaced; `moved` depends on
// this.
arrangement current_arrangement(const history& h)
{
    return h.entries.empty() ? arrangement{} : h.entries[h.position].arrangement;
}

// If entry 3 was made from 1 and 1 from root 0, then at position 3 the walk is 3, 1, 0: true for
// entry 1, false for entry 2, although 2 was recorded earlier.
bool comes_from(const history& h, std::uint64_t entry)
{
    if (entry >= h.entries.size())
        return false;
    // An entry's parent comes before it, so the walk ends at a root.
    for (std::uint64_t p = h.position;; p = h.entries[p].undo_index) {
        if (p == entry)
            return true;
        if (h.entries[p].undo_index >= p)
            return false;
    }
}

bool can_undo(const history& h)
{
    return !h.entries.empty() && h.entries[h.position].undo_index != h.position;
}

bool can_redo(const history& h)
{
    return !h.entries.empty() && h.entries[h.position].redo_index != h.position;
}

namespace {

// A load, a save or a restore: the records of a document read or written.
// A new document is not one of them; the edits that follow it may join it.
bool is_document_record(const stored_action& a)
{
    // The range test below needs these three kinds to stay next to each other at 3, 4 and 5.
    static_assert(
        std::is_same_v<std::variant_alternative_t<3, recordable_action_variant>, loaded_action>);
    static_assert(
        std::is_same_v<std::variant_alternative_t<4, recordable_action_variant>, saved_action>);
    static_assert(
        std::is_same_v<std::variant_alternative_t<5, recordable_action_variant>, restored_action>);
    return a.index() >= 3 && a.index() <= 5;
}

} // namespace

history record_history_entry(history h, recordable_action action, arrangement a, editor e,
                             std::string file_path, history_time time, gesture_id gesture,
                             std::optional<selection_pair> selections, bool fresh)
{
    if (fresh || h.entries.empty()) {
        // The selections passed in are not stored: there is no earlier state for undo to return
        // to.
        h.entries = persist::vector<snapshot>{}.push_back(snapshot{
            0, 0, one_action(action), std::move(a), std::move(file_path), time, gesture, {}});
        h.position = 0;
    } else {
        const std::uint64_t n = h.entries.size();
        // `c` refers into the vector, so it must not be read once the entries are moved from
        // below.
        const snapshot& c = h.entries[h.position];
        // A load, a save or a restore is where undo stops: an edit right after
        // one still gets an entry of its own.
        const bool edit_after_document = (std::holds_alternative<edit_action>(action.value) ||
                                          std::holds_alternative<gesture_action>(action.value)) &&
                                         is_document_record(c.actions.back());
        // Only the newest entry takes merges, as an older one may have children built on its
        // arrangement. Each merge moves the entry's time on: with an entry at 10.0 s, an edit at
        // 10.4 merges, and so does one at 11.2, only 0.8 s after the last. Steps of one gesture
        // merge however far apart they are.
        const bool merges = h.position == n - 1 &&
                            ((gesture.is_nil() && c.gesture.is_nil() && !edit_after_document &&
                              time - c.time < history_merge_window) ||
                             (!gesture.is_nil() && gesture == c.gesture));
        // The path is tested before the arrangement, because a save under a new name may change
        // nothing else and still needs its entry.
        if (file_path != c.file_path) {
            h.entries = std::move(h.entries).push_back(
                snapshot{n, n, one_action(action), std::move(a), std::move(file_path), time,
                         gesture, std::move(selections)});
            h.position = n;
        } else if (a == c.arrangement) {
            // Nothing the document holds changed; only the editor moves on.
        } else if (merges) {
            h.entries = std::move(h.entries).update(h.position, [&](snapshot s) {
                s.actions = std::move(s.actions).push_back(stored_action(action));
                s.arrangement = std::move(a);
                s.time = time;
                // The pair spans the whole entry: (A, B) followed by (B, C) becomes (A, C). An
                // action without a pair leaves the stored one as it is.
                if (selections)
                    s.selections = s.selections
                                       ? selection_pair{s.selections->first, selections->second}
                                       : std::move(*selections);
                return s;
            });
        } else {
            const std::uint64_t parent = h.position;
            // Redo from the parent now leads to the new child. At position 2 of five entries, the
            // new one gets index 5 and undo link 2, and entry 2 redoes to 5; entries 3 and 4 stay,
            // within reach of a jump or their own links.
            set_redo(h, parent, n);
            h.entries = std::move(h.entries).push_back(
                snapshot{parent, n, one_action(action), std::move(a), std::move(file_path), time,
                         gesture, std::move(selections)});
            h.position = n;
        }
    }
    h.editor = std::move(e);
    return h;
}

std::pair<history, history_effect> update(history h, history_action action,
                                          const audio_cache& cache)
{
    // `h` is captured by reference, so a plain `return h` in a branch would copy the whole
    // history; hence the moves.
    history next = std::visit(
        overloaded{
            [&](const undo_action&) {
                if (h.entries.empty())
                    return std::move(h);
                return moved(std::move(h), [](history& x) {
                    const std::uint64_t from = x.position;
                    const snapshot& entry = x.entries[from];
                    const std::uint64_t to = entry.undo_index;
                    restore_before(x, entry);
                    x.position = to;
                    // Redo then returns to the entry just left, even if a jump had led to an older
                    // branch. At a root the link must stay as it is: pointing it at the root
                    // itself would lose the redo.
                    if (to != from)
                        set_redo(x, to, from);
                });
            },
            [&](const redo_action&) {
                if (h.entries.empty())
                    return std::move(h);
                return moved(std::move(h), [](history& x) {
                    // With nothing to redo, the link is the entry's own index and the position
                    // stays.
                    x.position = x.entries[x.position].redo_index;
                    restore_after(x, x.entries[x.position]);
                });
            },
            [&](const jump_action& j) {
                // Jumping to the current entry or past the end changes nothing.
                if (j.index == h.position || j.index >= h.entries.size())
                    return std::move(h);
                return moved(std::move(h), [&](history& x) {
                    // No links change, so undo from here goes to this entry's own parent, not to
                    // where the jump started.
                    x.position = j.index;
                    restore_after(x, x.entries[x.position]);
                });
            },
            [&](const recordable_action& r) { return record(std::move(h), r, now(), cache); },
            [&](const record_action& r) { return record(std::move(h), r.action, r.time, cache); },
            [&](const cancel_gesture_action& c) {
                // The entry can be dropped only while it is both current and newest. A nil gesture
                // is refused first, since it would match any ordinary entry.
                if (c.gesture.is_nil() || h.entries.empty() || h.position != h.entries.size() - 1 ||
                    h.entries.back().gesture != c.gesture)
                    return std::move(h);
                return moved(std::move(h), [](history& x) {
                    const std::uint64_t from = x.position;
                    const std::uint64_t to = x.entries[from].undo_index;
                    restore_before(x, x.entries[from]);
                    x.position = to;
                    // A root has no parent to fall back to, so it stays.
                    if (to != from) {
                        // Cleared before the entry goes, or the parent's redo link could point
                        // past the end. With `from` 4 and `to` 3, entry 3 redoes to itself and
                        // entries 0 to 3 remain.
                        set_redo(x, to, to);
                        x.entries = std::move(x.entries).take(from);
                    }
                });
            },
            [&](const clear_history_action&) {
                if (h.entries.empty())
                    return std::move(h);
                return moved(std::move(h), [](history& x) {
                    snapshot kept = x.entries[x.position];
                    // The kept entry moves to index 0, so both links must be 0 for it to be a
                    // root; the old ones would point outside the new vector.
                    kept.undo_index = 0;
                    kept.redo_index = 0;
                    x.entries = persist::vector<snapshot>{}.push_back(std::move(kept));
                    x.position = 0;
                });
            },
            [&](const editor_action& e) {
                // Changes only the live editor: no entry is made, so undo does not step through
                // these actions.
                h.editor = update(std::move(h.editor), e, current_arrangement(h));
                return std::move(h);
            },
        },
        action.value);
    return {std::move(next), store::noop};
}

} // namespace osr::model
