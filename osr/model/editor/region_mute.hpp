#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"

#include <utility>

namespace osr::model {

// Mutes what the editor's selection holds, or unmutes it when some of it is
// muted already: the selection is cut out, changed and put back where it lay
// (a time selection cuts regions at its borders), and the regions put back
// become the selection. A cursor changes nothing.
std::pair<arrangement, editor> toggle_region_mute(arrangement a, editor e);

namespace detail {

// The toggle as it is defined: by cutting and placing the regions.
std::pair<arrangement, editor> toggle_region_mute_by_cut(arrangement a, editor e);

// The same result with the flags set in the lanes, for a region selection
// whose regions the cut and the placing would put back at their own places
// (every lane in order, no region reaching into a picked one, no pick moving
// to another item). Returns false, with `a` and `e` as they were, where that
// cannot be told from the lanes.
bool toggle_region_mute_in_place(arrangement& a, editor& e);

} // namespace detail

} // namespace osr::model
