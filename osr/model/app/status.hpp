#pragma once

// What the editing interface is doing: showing a preview in place of the
// current document, playing, how large its viewport is, and whether the view
// may follow the selection. Changed only through update(status, status_action).

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace osr::model {

// An arrangement with its editor shown instead of the current ones.
using preview_t = std::pair<arrangement, editor>;

struct status
{
    std::optional<preview_t> preview;
    bool playing = false;
    double viewport_width = 0.0;
    double viewport_height = 0.0;
    // The reducer leaves the view alone after an action while this is set.
    bool disable_keep_selection_in_view = false;
    bool operator==(const status&) const = default;
};

struct update_preview_status_action
{
    std::optional<preview_t> value;
};

struct update_playing_status_action
{
    bool value = false;
};

struct update_viewport_width_status_action
{
    double value = 0.0;
};

struct update_viewport_height_status_action
{
    double value = 0.0;
};

struct update_disable_keep_selection_in_view_status_action
{
    bool value = false;
};

using status_action =
    std::variant<update_preview_status_action, update_playing_status_action,
                 update_viewport_width_status_action, update_viewport_height_status_action,
                 update_disable_keep_selection_in_view_status_action>;

// Each action replaces its own field; sizes are stored as given.
status update(status s, status_action action);

} // namespace osr::model
