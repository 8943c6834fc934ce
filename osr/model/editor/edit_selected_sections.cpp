/*
 * Turns edits of "the selected sections" into edits of explicit timeline positions, worked out
 * from the editor's selection at the moment the edit runs. Deleting and the tempo, signature and
 * lock changes hand those positions to the arrangement's own reducer and leave the editor as it
 * was. Removing from the timeline and duplicating need the positions sorted, and both also replace
 * the selection. The labels are built from the action alone, without looking at the selection.
 */
#include "osr/model/editor/edit_selected_sections.hpp"

#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/duplicate_sections.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include <fmt/format.h>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

// Completed by the "ock" in the label formats: "L" gives "Lock" and "Unl" gives "Unlock".
const char* lock_word(bool locked)
{
    return locked ? "L" : "Unl";
}

} // namespace

std::pair<arrangement, editor> update(arrangement a, editor e, edit_selected_sections_action action)
{
    const auto positions = [&] { return section_selection(e.selection, e.timeline); };
    // Moves both states out, so it may run only once per edit. The positions are computed while
    // its argument is built, before the editor is moved.
    const auto through_reducer = [&](arrangement_action act) {
        a = update(std::move(a), std::move(act));
        return result{std::move(a), std::move(e)};
    };
    return std::visit(
        overloaded{
            [&](const delete_selected_sections_action&) {
                return through_reducer(delete_sections_action{positions()});
            },
            [&](const remove_selected_sections_from_timeline_action&) {
                const auto sorted = sorted_section_selection(e.selection, e.timeline);
                // Goes from the highest position down, because removing an item shifts those after
                // it. For positions 1 and 3, removing 1 first would leave the other item at 2.
                for (std::size_t k = sorted.size(); k-- > 0;) {
                    a.timeline = update(a.timeline, remove_timeline_item_action{sorted[k]}, a);
                }
                // The old selection was made against positions that may now be gone or hold other
                // items. It is cleared even when no section was selected.
                e.selection = region_selection{};
                return result{std::move(a), std::move(e)};
            },
            [&](const duplicate_selected_sections_action& act) {
                const auto sorted = sorted_section_selection(e.selection, e.timeline);
                // Guards the call to `back()` below, which needs at least one position.
                if (sorted.empty()) {
                    return result{std::move(a), std::move(e)};
                }
                // All copies go on the timeline together after the last selected item, though in
                // the section order each follows its own source. Positions 1 and 3 give `after` 4,
                // and two copies are then selected as 4 to 5.
                const std::size_t after = sorted.back() + 1;
                auto [ids, copied] = duplicate_sections(std::move(a), e.timeline, sorted,
                                                        act.copy_incoming_transitions);
                // Counted from the ids returned, which can be fewer than the positions, and before
                // they are moved into the action.
                const auto n = static_cast<std::int64_t>(ids.size());
                const auto first = static_cast<std::int64_t>(after);
                return update_timeline_and_selection(
                    std::move(copied), std::move(e),
                    add_timeline_items_action{after, std::move(ids)},
                    select_timeline_items_action{first, first + n - 1});
            },
            [&](const change_selected_sections_bpm_action& act) {
                return through_reducer(change_bpm_action{act.bpm, positions()});
            },
            [&](const change_selected_sections_signature_action& act) {
                return through_reducer(change_signature_action{act.signature, positions()});
            },
            [&](const change_selected_sections_bpm_lock_action& act) {
                return through_reducer(change_bpm_lock_action{act.locked, positions()});
            },
            [&](const change_selected_sections_signature_lock_action& act) {
                return through_reducer(change_signature_lock_action{act.locked, positions()});
            },
        },
        action.value);
}

// The literal-returning handlers name std::string as their return type because std::visit needs
// the same type from each, and fmt::format already returns it.
std::string describe(const edit_selected_sections_action& action, const arrangement&)
{
    return std::visit(
        overloaded{
            [](const delete_selected_sections_action&) -> std::string {
                return "Delete selected sections";
            },
            [](const remove_selected_sections_from_timeline_action&) -> std::string {
                return "Remove selected sections from timeline";
            },
            [](const duplicate_selected_sections_action&) -> std::string {
                return "Duplicate selected sections";
            },
            [](const change_selected_sections_bpm_action& act) {
                // The tempo is rounded to two decimals for the label only: 120 reads "120.00 bpm".
                return fmt::format("Change bpm to {:.2f} bpm for current section selection",
                                   act.bpm);
            },
            [](const change_selected_sections_signature_action& act) {
                return fmt::format("Change time signature to {}/{} for current section selection",
                                   act.signature.beats_per_bar, act.signature.beat_unit);
            },
            [](const change_selected_sections_bpm_lock_action& act) {
                return fmt::format("{}ock bpm for current section selection",
                                   lock_word(act.locked));
            },
            [](const change_selected_sections_signature_lock_action& act) {
                return fmt::format("{}ock time signature for current section selection",
                                   lock_word(act.locked));
            },
        },
        action.value);
}

} // namespace osr::model
