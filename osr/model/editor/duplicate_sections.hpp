#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <cstddef>
#include <utility>

namespace osr::model {

// A copy of the section at each timeline position of `indices`, in their
// order: a new id and a free name, its regions under new ids, its start
// probability and outgoing transitions in the current form (and incoming ones
// when asked), placed after its source in the section order. The timeline is
// left to the caller. Throws std::out_of_range for a position past the
// timeline; a position whose section is missing is logged and skipped.
std::pair<persist::flex_vector<uuid_for<section>>, arrangement>
duplicate_sections(arrangement a, const timeline_state& timeline,
                   persist::flex_vector<std::size_t> indices, bool copy_incoming_transitions);

} // namespace osr::model
