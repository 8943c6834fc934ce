#pragma once

#include "osr/model/timeline/items.hpp"

namespace osr::model {

// The items make_timeline_items makes, made from `previous` (items of this
// timeline for an earlier arrangement, as made by make_timeline_items or grown
// by expand_timeline): only the items that differ are made anew, the rest
// stay shared with `previous`.
timeline_items make_timeline_items(const arrangement& a,
                                   const persist::flex_vector<uuid_for<section>>& section_ids,
                                   const timeline_items& previous);

} // namespace osr::model
