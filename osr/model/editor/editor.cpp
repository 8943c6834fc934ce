/*
 * Turns an editor value and an action into the next editor value, and realigns an editor after its
 * arrangement changed. Each action replaces one part (timeline, view, player, selection or
 * clipboard), except the reset, which replaces them all; several are handed to that part's own
 * update. The mute, premute and solo toggles share two set helpers that work on the player's track
 * sets. Realigning syncs the timeline first, because the selection updates that follow read it.
 */
#include "osr/model/editor/editor.hpp"

#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include <algorithm>

namespace osr::model {

namespace {

using detail::overloaded;

// True when `members` is empty, so toggling an empty selection with a nil id takes the erase
// branch and changes nothing.
bool contains_all(const track_id_set& set, const track_id_set& members)
{
    return std::all_of(members.begin(), members.end(),
                       [&](const auto& id) { return set.count(id) != 0; });
}

track_id_set insert_all(track_id_set set, const track_id_set& members)
{
    for (const auto& id : members) {
        set = set.insert(id);
    }
    return set;
}

track_id_set erase_all(track_id_set set, const track_id_set& members)
{
    for (const auto& id : members) {
        set = set.erase(id);
    }
    return set;
}

// A given track decides the direction for the whole selection: with A in the set, A and B selected
// and `id` B, B is missing, so both end up in the set. The track itself is included even when it
// is not selected.
track_id_set toggle_over_selection(track_id_set set, const track_id_set& selected,
                                   const uuid_for<track>& id)
{
    if (!id.is_nil()) {
        if (set.count(id) != 0) {
            return erase_all(std::move(set), selected).erase(id);
        }
        return insert_all(std::move(set), selected).insert(id);
    }
    // Without a track, a partly contained selection is completed first; a second toggle then
    // removes it.
    if (contains_all(set, selected)) {
        return erase_all(std::move(set), selected);
    }
    return insert_all(std::move(set), selected);
}

track_id_set toggle_over_all(track_id_set set, const arrangement& a, const uuid_for<track>& id)
{
    // A contained id empties the whole set, ids outside the track order included; a nil id goes on
    // to fill it.
    if (!id.is_nil() && set.count(id) != 0) {
        return {};
    }
    for (const auto& t : a.track_order) {
        set = set.insert(t);
    }
    return set;
}

playback_params playback_from_selection(playback_params p, const editor& e)
{
    auto [s, end] = time_range(e.timeline.items, e.selection);
    // A time selection may run backwards; playback and its loop use the
    // ordered range.
    if (end < s) {
        std::swap(s, end);
    }
    p.start_time = s.count();
    if (p.selection_loop_enabled) {
        // An empty range cannot loop: looping goes off, and the old loop start and duration stay.
        if (s == end) {
            p.loop_enabled = false;
        } else {
            p.loop_enabled = true;
            p.loop_start_time = s.count();
            p.loop_duration = (end - s).count();
        }
    }
    return p;
}

} // namespace

editor reset_editor(editor e, const arrangement& a)
{
    editor fresh;
    fresh.timeline = initial_timeline(e.timeline.generator, a, a.timeline.ids);
    return fresh;
}

editor update(editor e, editor_action action, const arrangement& a)
{
    const auto& selected = [&e]() { return track_selection(e.selection); };
    std::visit(
        overloaded{
            [&](const reset_editor_action&) { e = reset_editor(std::move(e), a); },
            [&](const update_view_action& act) { e.view = act.view; },
            [&](const playback_params_action& act) { e.player = update(std::move(e.player), act); },
            [&](const timeline_state_action& act) {
                e.timeline = update(std::move(e.timeline), act, a);
            },
            [&](const selection_action& act) {
                e.selection = update(std::move(e.selection), act, a, e.timeline, e.view);
            },
            [&](const clipboard_action& act) { e.clipboard = update(std::move(e.clipboard), act); },
            [&](const update_playback_from_selection_action&) {
                // The player is moved out while `e` is still being read; this works because the
                // helper takes just the timeline and the selection from `e`.
                e.player = playback_from_selection(std::move(e.player), e);
            },
            [&](const toggle_mute_selection_action& act) {
                e.player.mute = toggle_over_selection(e.player.mute, selected(), act.track_id);
            },
            [&](const toggle_premute_selection_action& act) {
                e.player.premute =
                    toggle_over_selection(e.player.premute, selected(), act.track_id);
            },
            [&](const toggle_solo_selection_action& act) {
                e.player.solo = toggle_over_selection(e.player.solo, selected(), act.track_id);
            },
            [&](const toggle_mute_all_action& act) {
                e.player.mute = toggle_over_all(e.player.mute, a, act.track_id);
            },
            [&](const toggle_premute_all_action& act) {
                e.player.premute = toggle_over_all(e.player.premute, a, act.track_id);
            },
            [&](const toggle_solo_all_action& act) {
                e.player.solo = toggle_over_all(e.player.solo, a, act.track_id);
            },
            [&](const update_snap_point_action& act) { e.view.last_snap = act.snap_point; },
        },
        action.as_variant());
    return e;
}

editor sync_editor(const arrangement& old_a, const editor& old_e, const arrangement& new_a,
                   editor e)
{
    e.timeline = sync_timeline_state(old_a, new_a, std::move(e.timeline));
    if (old_a.track_order != new_a.track_order) {
        e = update(std::move(e), selection_action{update_region_selection_track_order_action{}},
                   new_a);
    }
    // A selection that the edit or the track order step above already changed is left alone; an
    // unchanged one is refreshed against the new items.
    if (old_e.timeline.items != e.timeline.items && e.selection == old_e.selection) {
        e = update(std::move(e), selection_action{update_selection_action{}}, new_a);
    }
    return e;
}

} // namespace osr::model
