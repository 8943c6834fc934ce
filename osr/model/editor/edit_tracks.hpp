#pragma once

#include "osr/model/arrangement/tracks.hpp"
#include "osr/model/editor/editor.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

struct delete_tracks_action
{
    track_id_set tracks;
};

struct delete_selected_tracks_action
{
};

struct duplicate_selected_tracks_action
{
};

// `track` is the one whose control changed; the others follow it.
struct change_selected_tracks_action
{
    uuid_for<osr::model::track> track;
    track_action action;
};

struct change_all_tracks_action
{
    uuid_for<osr::model::track> track;
    track_action action;
};

using edit_tracks_action_variant =
    std::variant<delete_tracks_action, delete_selected_tracks_action,
                 duplicate_selected_tracks_action, change_selected_tracks_action,
                 change_all_tracks_action>;

// The edits of whole tracks. Converts implicitly from any alternative.
struct edit_tracks_action
{
    edit_tracks_action_variant value;

    edit_tracks_action() = default;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_tracks_action> &&
             std::is_constructible_v<edit_tracks_action_variant, T&&>)
        edit_tracks_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

std::pair<arrangement, editor> update(arrangement a, editor e, edit_tracks_action action);

std::string describe(const edit_tracks_action& action, const arrangement& a);

// The tracks removed, and the selection without them: a region selection
// that loses all its picks becomes a cursor at its former start.
std::pair<arrangement, editor> delete_tracks_and_fix_selection(arrangement a, editor e,
                                                               const track_id_set& tracks);

} // namespace osr::model
