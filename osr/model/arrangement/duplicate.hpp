#pragma once

#include "osr/model/arrangement/records.hpp"

namespace osr::model {

// A copy of track `source` under `new_id` with its lane in every section, each
// region under a fresh identifier from the generator. track_order is left to
// the caller. Throws std::out_of_range "key not found" for an unknown source,
// before anything is drawn.
arrangement duplicate_track(arrangement a, const uuid_for<track>& source,
                            const uuid_for<track>& new_id);

} // namespace osr::model
