#pragma once

#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_edit_actions.hpp"

#include <utility>

namespace osr::model {

// The property edits of the regions of a region selection (the action's own,
// or the editor's for grouping); a cursor or a time selection changes
// nothing. A region picked in several items of a repeated section changes
// once.

std::pair<arrangement, editor>
change_region_group_for_selection(arrangement a, editor e,
                                  const change_region_group_for_selection_action& act);

// Every region moves by the change the drag makes to the dragged region.
std::pair<arrangement, editor> drag_region_probability(arrangement a, editor e,
                                                       const drag_region_probability_action& act);
// In decibels, with gains below -30 dB counted as -30 dB; a drag with a gain
// that is not finite changes nothing.
std::pair<arrangement, editor> drag_region_gain(arrangement a, editor e,
                                                const drag_region_gain_action& act);
// These also select the action's regions.
std::pair<arrangement, editor> drag_region_fade_in(arrangement a, editor e,
                                                   const drag_region_fade_in_action& act);
std::pair<arrangement, editor> drag_region_fade_out(arrangement a, editor e,
                                                    const drag_region_fade_out_action& act);

// One group number for all the editor's selected regions, unused by the
// other regions of their sections. Throws std::runtime_error "no available
// group!" when 1 to 511 are all used.
std::pair<arrangement, editor> group_selection(arrangement a, editor e);
// Numbers unused by the other regions of their sections; regions that shared
// a number share the new one.
std::pair<arrangement, editor> regroup_selection(arrangement a, editor e);

} // namespace osr::model
