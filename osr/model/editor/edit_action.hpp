#pragma once

#include "osr/model/arrangement/actions.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/clipboard_edits.hpp"
#include "osr/model/editor/edit_sections.hpp"
#include "osr/model/editor/edit_selected_sections.hpp"
#include "osr/model/editor/edit_selection.hpp"
#include "osr/model/editor/edit_timeline.hpp"
#include "osr/model/editor/edit_tracks.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_edit_actions.hpp"
#include "osr/model/variant_action.hpp"

#include <string>
#include <utility>
#include <variant>

namespace osr::model {

using edit_action_variant = std::variant<arrangement_action,            // 0
                                         edit_regions_action,           // 1
                                         edit_selected_sections_action, // 2
                                         edit_selection_action,         // 3
                                         edit_clipboard_action,         // 4
                                         edit_tracks_action,            // 5
                                         edit_sections_action,          // 6
                                         edit_timeline_action           // 7
                                         >;

// One recordable edit of the arrangement and the editor, as the undo history
// applies and labels it. Converts implicitly from any family.
struct edit_action : detail::variant_action<edit_action_variant>
{
    using variant_action::variant_action;
};

OSR_MODEL_VARIANT_ACTION_MEMBERS(extern, edit_action_variant);

// The family's reducer, then the editor brought in line with the changed
// arrangement. The cache reaches the region edits only, `now` the region and
// clipboard edits only. Catches nothing.
std::pair<arrangement, editor> update(arrangement a, editor e, edit_action action,
                                      const audio_cache& cache, clipboard_time now);

// The family's label, unchanged.
std::string describe(const edit_action& action, const arrangement& a);

} // namespace osr::model
