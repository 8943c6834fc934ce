/*
 * Removes, duplicates and changes whole tracks, and keeps the selection in step with the ones that
 * go or come. Both delete actions end in delete_tracks_and_fix_selection; they differ only in
 * where the track set comes from. The track changes themselves are done by the arrangement's own
 * update(), to which the actions here are translated. Changing selected or all tracks leaves the
 * editor as it was, while deleting and duplicating rewrite e.selection.
 */
#include "osr/model/editor/edit_tracks.hpp"

#include "osr/model/arrangement/labels.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include <algorithm>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

track_id_set without(track_id_set set, const track_id_set& removed)
{
    for (const auto& id : removed) {
        // The set is persistent: erase returns a new one, which must be assigned to take effect.
        set = set.erase(id);
    }
    return set;
}

result duplicate_selected(arrangement a, editor e)
{
    // Tracks the order lacks have no place to be copied after.
    persist::flex_vector<uuid_for<track>> sel;
    for (const auto& id : sorted_track_selection(e.selection, a.track_order)) {
        if (std::find(a.track_order.begin(), a.track_order.end(), id) != a.track_order.end()) {
            sel = sel.push_back(id);
        }
    }
    track_id_set copies;
    if (!sel.empty()) {
        // sel follows the track order, so its back is the lowest selected track, and the copies go
        // below it as a block.
        const auto last = std::find(a.track_order.begin(), a.track_order.end(), sel.back());
        const auto position = static_cast<std::size_t>(last - a.track_order.begin());
        a = update(std::move(a), duplicate_tracks_action{sel, position});
        // Relies on the copies standing right behind position, as many as were selected. For the
        // order A B C D with A and C selected, position is 2 and the copies are read from places 3
        // and 4.
        for (std::size_t k = 1; k <= sel.size(); ++k) {
            copies = copies.insert(a.track_order[position + k]);
        }
    }
    // Selects the copies in place of the originals, against the arrangement that already holds
    // them. With nothing to duplicate the set is empty, and the selection is still updated with
    // it.
    e.selection =
        update(std::move(e.selection), select_tracks_action{copies}, a, e.timeline, e.view);
    return {std::move(a), std::move(e)};
}

} // namespace

std::pair<arrangement, editor> delete_tracks_and_fix_selection(arrangement a, editor e,
                                                               const track_id_set& tracks)
{
    // Start and covered tracks are taken from the selection before it is rebuilt; once the picks
    // are gone, the start could no longer be found.
    const time_pos start = time_pos_range(e.timeline.items, e.selection).first;
    const track_id_set covered = track_selection(e.selection);
    a = update(std::move(a), remove_tracks_action{tracks});
    e.selection = std::visit(overloaded{
                                 [&](cursor c) -> selection {
                                     c.tracks = without(covered, tracks);
                                     return c;
                                 },
                                 [&](time_selection t) -> selection {
                                     // The times stay even if no track is left, so the range
                                     // survives with an empty track set.
                                     t.tracks = without(covered, tracks);
                                     return t;
                                 },
                                 [&](region_selection r) -> selection {
                                     for (const auto& p : r.regions) {
                                         // A pick carries its own track id, so no look-up in the
                                         // arrangement is needed, which by now lacks the removed
                                         // tracks.
                                         if (tracks.count(p.track_id) != 0) {
                                             r.regions = r.regions.erase(pick_key_fn{}(p));
                                         }
                                     }
                                     if (!r.regions.empty()) {
                                         return r;
                                     }
                                     // Reached when the last pick is gone, and also when the
                                     // region selection was empty to begin with.
                                     return cursor{{}, start, 0};
                                 },
                             },
                             selection{e.selection});
    return {std::move(a), std::move(e)};
}

std::pair<arrangement, editor> update(arrangement a, editor e, edit_tracks_action action)
{
    return std::visit(
        overloaded{
            [&](const delete_tracks_action& act) {
                return delete_tracks_and_fix_selection(std::move(a), std::move(e), act.tracks);
            },
            [&](const delete_selected_tracks_action&) {
                // Worked out in a statement of its own, because e is moved in the call that
                // follows.
                const auto tracks = track_selection(e.selection);
                return delete_tracks_and_fix_selection(std::move(a), std::move(e), tracks);
            },
            [&](const duplicate_selected_tracks_action&) {
                return duplicate_selected(std::move(a), std::move(e));
            },
            [&](const change_selected_tracks_action& act) {
                // The set is built from the selection at this moment; the arrangement's reducer
                // applies the action to it with act.track as the source.
                a = update(std::move(a), arrangement_track_selection_action{
                                             act.track, track_selection(e.selection), act.action});
                return result{std::move(a), std::move(e)};
            },
            [&](const change_all_tracks_action& act) {
                a = update(std::move(a), arrangement_track_all_action{act.track, act.action});
                return result{std::move(a), std::move(e)};
            },
        },
        action.value);
}

std::string describe(const edit_tracks_action& action, const arrangement&)
{
    return std::visit(
        overloaded{
            [](const delete_tracks_action&) -> std::string { return "Delete tracks"; },
            [](const delete_selected_tracks_action&) -> std::string {
                return "Delete selected tracks";
            },
            [](const duplicate_selected_tracks_action&) -> std::string {
                return "Duplicate selected tracks";
            },
            [](const change_selected_tracks_action& act) {
                // The track set is left empty, as the selection is not at hand here: the text is
                // made from the track and the action alone.
                return describe(arrangement_track_selection_action{act.track, {}, act.action});
            },
            [](const change_all_tracks_action& act) {
                return describe(arrangement_track_all_action{act.track, act.action});
            },
        },
        action.value);
}

} // namespace osr::model
