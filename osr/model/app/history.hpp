#pragma once

// The undo history: a tree of whole-arrangement entries, each naming the entry
// undo returns to and the entry redo goes to, plus the live editor kept in
// step with the current entry. Entries share every unchanged part of their
// arrangements through the persistent containers, so an entry costs about
// what its edit changed.

#include "osr/format/document.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/edit_action.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/model/variant_action.hpp"
#include "osr/persist/box.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/vector.hpp"
#include "osr/store/context.hpp"
#include "osr/util/random.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace osr::model {

// Names the gesture whose steps build one entry; nil means no gesture. The
// same form as the timeline state's own `gesture`, so the application can use
// that as the identifier of its timeline gestures.
using gesture_id = uuid_for<timeline_gesture>;

// Nanosecond ticks of the wall clock.
using history_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Records closer than this to their entry's time merge into it.
inline constexpr std::chrono::nanoseconds history_merge_window{1'000'000'000};

// One step of a gesture. `mode` 0: the edit is meant relative to the state
// before the gesture began; any other value: it applies to the current state.
struct gesture_action
{
    gesture_id gesture;
    osr::model::edit_action action;
    int mode = 0;
};

// A new document built from `generator`.
struct clear_action
{
    util::random_engine generator;
};

struct loaded_action
{
    std::string path;
    document_t document;
};

struct saved_action
{
    std::string path;
    document_t document;
};

// A working document brought back from the session; `saved_document` is the
// document as last saved at `path`, when there is one.
struct restored_action
{
    std::string path;
    document_t document;
    std::optional<document_t> saved_document;
};

using recordable_action_variant = std::variant<osr::model::edit_action, // 0
                                               gesture_action,          // 1
                                               clear_action,            // 2
                                               loaded_action,           // 3
                                               saved_action,            // 4
                                               restored_action          // 5
                                               >;

// What the history records as one action; converts implicitly from each kind.
struct recordable_action : detail::variant_action<recordable_action_variant>
{
    using variant_action::variant_action;
};

OSR_MODEL_VARIANT_ACTION_MEMBERS(extern, recordable_action_variant);

namespace detail {
template <class V> struct boxed_alternatives;
template <class... A> struct boxed_alternatives<std::variant<A...>>
{
    using type = std::variant<persist::box<A>...>;
};
// An edit as the box of its family alone.
using stored_edit = boxed_alternatives<edit_action_variant>::type;
struct stored_gesture
{
    gesture_id gesture;
    stored_edit action;
    int mode = 0;
};
} // namespace detail

// How an entry keeps one recorded action: only the alternative (and, for
// edits, the edit family) it holds, each in a shared box. The variant itself
// is as large as its largest alternative (whole documents, clipboard items),
// which would make every entry cost kilobytes whatever its edit changed.
class stored_action
{
public:
    stored_action() = default;
    stored_action(const recordable_action& action);

    // The action as it was recorded.
    recordable_action get() const;
    operator recordable_action() const { return get(); }

    // The alternative of recordable_action it holds.
    std::size_t index() const { return value_.index(); }

    using storage = std::variant<detail::stored_edit, detail::stored_gesture,
                                 persist::box<clear_action>, persist::box<loaded_action>,
                                 persist::box<saved_action>, persist::box<restored_action>>;

private:
    storage value_;
};

// The selection before an entry's first action and after its last one.
using selection_pair = std::pair<osr::model::selection, osr::model::selection>;

struct snapshot
{
    std::uint64_t undo_index = 0;           // own index at a root
    std::uint64_t redo_index = 0;           // own index when there is nothing to redo
    persist::vector<stored_action> actions; // oldest first, never empty
    osr::model::arrangement arrangement;    // after the last action
    std::string file_path;                  // empty: never loaded or saved
    history_time time{};                    // of the last action recorded or merged
    gesture_id gesture;
    std::optional<selection_pair> selections;
};

struct history
{
    persist::vector<snapshot> entries; // in recording order; index = position here
    std::uint64_t position = 0;        // 0 while empty
    osr::model::editor editor;

    // Defined in one unit: the implicit members of this large aggregate would be
    // compiled again in every unit that copies or moves it.
    history();
    history(const history&);
    history(history&&) noexcept;
    history& operator=(const history&);
    history& operator=(history&&) noexcept;
    ~history();
};

struct undo_action
{
};

struct redo_action
{
};

struct jump_action
{
    std::uint64_t index = 0;
};

// Records `action` as if it happened at `time`; the clock stays with the caller.
struct record_action
{
    recordable_action action;
    history_time time{};
};

struct cancel_gesture_action
{
    gesture_id gesture;
};

struct clear_history_action
{
};

using history_action_variant = std::variant<undo_action,           // 0
                                            redo_action,           // 1
                                            jump_action,           // 2
                                            recordable_action,     // 3
                                            record_action,         // 4
                                            cancel_gesture_action, // 5
                                            clear_history_action,  // 6
                                            editor_action          // 7
                                            >;

// Converts implicitly from each action of the history.
struct history_action : detail::variant_action<history_action_variant>
{
    using variant_action::variant_action;
};

OSR_MODEL_VARIANT_ACTION_MEMBERS(extern, history_action_variant);

// Always the no-op effect; what must follow a history action is the
// application reducer's business.
using history_effect = store::effect<history_action>;

// The current entry's path; empty for an empty history.
std::string current_file_path(const history& h);

const editor& current_editor(const history& h);

// The current entry's arrangement; a default one for an empty history.
arrangement current_arrangement(const history& h);

// The current entry is `entry`, or was made from it: `entry` is on its way
// up to its root. False for an empty history or an entry it lacks.
bool comes_from(const history& h, std::uint64_t entry);

bool can_undo(const history& h);
bool can_redo(const history& h);

// Undo, redo, jump, cancel a gesture, record, clear or change the editor.
// Exceptions of the edit reducer reach the caller.
std::pair<history, history_effect> update(history h, history_action action,
                                          const audio_cache& cache);

// Stores one prepared record: a fresh history, a new root for another path,
// nothing for an unchanged arrangement, a merge into the last entry, or a new
// child of the current entry. The editor becomes `e` in every case.
history record_history_entry(history h, recordable_action action, arrangement a, editor e,
                             std::string file_path, history_time time, gesture_id gesture,
                             std::optional<selection_pair> selections, bool fresh);

// The label of one recorded action, as an undo list shows it.
std::string describe(const recordable_action& action, const arrangement& a);
std::string describe(const stored_action& action, const arrangement& a);

} // namespace osr::model

// Compiled in history_nodes.cpp.
#define OSR_MODEL_HISTORY_NODES(prefix)                                                            \
    OSR_PERSIST_SEQUENCE(prefix, osr::model::stored_action);                                       \
    OSR_PERSIST_SEQUENCE(prefix, osr::model::snapshot)

OSR_MODEL_HISTORY_NODES(extern);
