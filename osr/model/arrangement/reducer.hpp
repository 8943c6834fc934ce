#pragma once

#include "osr/model/arrangement/actions.hpp"

namespace osr::model {

// The arrangement reducer: the action applied, then the timeline cleaned of
// deleted sections whenever section_order changed. Pure; throws
// std::out_of_range for a timeline index or track move source past the end,
// and for duplicating a current form that does not exist.
arrangement update(arrangement a, arrangement_action action);

// The dispatch without the timeline consistency step.
arrangement do_update(arrangement a, arrangement_action action);

} // namespace osr::model
