#pragma once

#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/clipboard.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_edit_actions.hpp"

#include <utility>

namespace osr::model {

// The region edit reducer. `now` reaches only the trim to the selection;
// the cache is read for decoded lengths.
std::pair<arrangement, editor> update(arrangement a, editor e, edit_regions_action action,
                                      const audio_cache& cache, clipboard_time now);

} // namespace osr::model
