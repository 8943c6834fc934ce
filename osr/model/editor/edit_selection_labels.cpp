/*
 * Words the labels for selection edits, apart from the reducer that carries them out. One visit
 * picks the text by the alternative held, and only the track move and the drag put values from the
 * action into it.
 */
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/edit_selection.hpp"

#include <fmt/format.h>

#include <cmath>

namespace osr::model {

std::string describe(const edit_selection_action& action, const arrangement&)
{
    using detail::overloaded;
    // There is no catch-all handler, so a new alternative in the variant fails to compile here
    // until it gets a label. A valueless action throws std::bad_variant_access.
    return std::visit(
        overloaded{
            [](const move_track_selection_action& act) {
                // Printed as stored, with nothing added, so the first place in the track order
                // reads as position 0.
                return fmt::format("Move track selection to position {}", act.position);
            },
            [](const move_selection_action& act) {
                // Only the distance in time is shown, without its direction: a drag from 4.0 s to
                // 2.5 s reads "1.50s". A drag that changes tracks alone reads "0.00s".
                return fmt::format("Move selection by {:.2f}s",
                                   std::abs((act.to_time - act.from_time).count()));
            },
            [](const delete_selection_action&) -> std::string {
                // The return type is spelled out because a bare literal would make this handler's
                // type differ from the formatted ones above.
                return "Delete or split selection";
            },
            [](const select_all_regions_on_current_track&) -> std::string {
                return "Select all regions on current track";
            },
            [](const select_all_regions_on_current_track_from_current_timeline_action&)
                -> std::string {
                return "Select all regions on current track from current timeline";
            },
            [](const select_all_regions_in_current_section&) -> std::string {
                return "Select all regions in current section";
            },
            [](const select_all_regions_on_current_timeline&) -> std::string {
                return "Select all regions on current timeline";
            },
            [](const select_to_timeline_start&) -> std::string {
                return "Select to timeline start";
            },
            [](const select_to_timeline_end&) -> std::string { return "Select to timeline end"; },
            [](const selection_move_up_action&) -> std::string { return "Selection move up"; },
            [](const selection_move_down_action&) -> std::string { return "Selection move down"; },
            [](const selection_move_previous_action&) -> std::string {
                return "Selection move previous";
            },
            [](const selection_move_next_action&) -> std::string { return "Selection move next"; },
            [](const connect_selection_action&) -> std::string {
                return "Connect selection to current form";
            },
        },
        action.value);
}

} // namespace osr::model
