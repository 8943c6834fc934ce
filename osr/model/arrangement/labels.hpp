#pragma once

#include "osr/model/arrangement/actions.hpp"

#include <string>

namespace osr::model {

// The undo label of an arrangement action, with the action's identifiers
// looked up in `a`. Missing tracks, sections, lanes, regions and forms, and
// actions that hold no alternative, get neutral texts instead of failing,
// since the reducer ignores those actions too.
std::string describe(const arrangement_action& action, const arrangement& a);

std::string describe(const arrangement_track_selection_action& action);
std::string describe(const arrangement_track_all_action& action);

} // namespace osr::model
