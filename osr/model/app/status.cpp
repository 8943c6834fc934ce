/*
 * Applies a status action by overwriting one field of a status taken and returned by value.
 */
#include "osr/model/app/status.hpp"

namespace osr::model {

status update(status s, status_action action)
{
    // The final else doesn't check its type: another alternative whose value converts to bool
    // would compile and land in disable_keep_selection_in_view.
    std::visit(
        [&](auto&& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, update_preview_status_action>)
                s.preview = std::move(a.value);
            else if constexpr (std::is_same_v<T, update_playing_status_action>)
                s.playing = a.value;
            else if constexpr (std::is_same_v<T, update_viewport_width_status_action>)
                s.viewport_width = a.value;
            else if constexpr (std::is_same_v<T, update_viewport_height_status_action>)
                s.viewport_height = a.value;
            else
                s.disable_keep_selection_in_view = a.value;
        },
        std::move(action));
    return s;
}

} // namespace osr::model
