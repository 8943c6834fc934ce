#pragma once

#include "osr/model/editor/editor.hpp"

namespace osr::model {

// The view of `e` scrolled (only its offsets change) so that a selection that
// moved since `old_e` stays visible in a viewport of `width` x `height`
// pixels, tracks being 16 * zoom * track_height_em pixels high.
editor keep_selection_and_tracks_in_view(editor e, const editor& old_e, const arrangement& a,
                                         const arrangement& old_a, float zoom, double width,
                                         double height);

// The earliest (latest) time of the selection; 0 for a region selection
// without picks.
seconds time_start(const timeline_items& items, const selection& sel);
seconds time_end(const timeline_items& items, const selection& sel);

} // namespace osr::model
