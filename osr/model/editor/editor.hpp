#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/clipboard.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/editor/selection_actions.hpp"
#include "osr/model/editor/view.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <optional>
#include <variant>

namespace osr::model {

// What the editing interface keeps beside the arrangement. Member names are
// the keys of the stored editor.
struct editor
{
    timeline_state timeline;
    view_state view;
    playback_params player;
    osr::model::selection selection;
    osr::model::clipboard clipboard;

    // Defined in one unit: the implicit members of this large aggregate would be
    // compiled again in every unit that copies, moves or compares it.
    editor();
    editor(const editor&);
    editor(editor&&) noexcept;
    editor& operator=(const editor&);
    editor& operator=(editor&&) noexcept;
    ~editor();
    bool operator==(const editor&) const;
};

struct reset_editor_action
{
};

struct update_view_action
{
    view_state view;
};

// Start (and, when selection looping is on, loop) playback at the selection.
struct update_playback_from_selection_action
{
};

// The toggles take a nil track id for "the selection only".
struct toggle_mute_selection_action
{
    uuid_for<track> track_id;
};

struct toggle_premute_selection_action
{
    uuid_for<track> track_id;
};

struct toggle_solo_selection_action
{
    uuid_for<track> track_id;
};

struct toggle_mute_all_action
{
    uuid_for<track> track_id;
};

struct toggle_premute_all_action
{
    uuid_for<track> track_id;
};

struct toggle_solo_all_action
{
    uuid_for<track> track_id;
};

struct update_snap_point_action
{
    std::optional<time_pos> snap_point;
};

using editor_action_variant =
    std::variant<reset_editor_action, update_view_action, playback_params_action,
                 timeline_state_action, selection_action, clipboard_action,
                 update_playback_from_selection_action, toggle_mute_selection_action,
                 toggle_premute_selection_action, toggle_solo_selection_action,
                 toggle_mute_all_action, toggle_premute_all_action, toggle_solo_all_action,
                 update_snap_point_action>;

struct editor_action : editor_action_variant
{
    using base = editor_action_variant;
    using base::base;
    const base& as_variant() const { return *this; }
};

// A fresh editor for `a`; of `e` only its timeline's random engine is used.
editor reset_editor(editor e, const arrangement& a);

editor update(editor e, editor_action action, const arrangement& a);

// `e` brought in line with the arrangement after a change from `old_a` to
// `new_a` (`old_e` is the editor before the change).
editor sync_editor(const arrangement& old_a, const editor& old_e, const arrangement& new_a,
                   editor e);

} // namespace osr::model
