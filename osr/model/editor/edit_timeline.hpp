#pragma once

#include "osr/model/editor/editor.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

struct split_selected_regions_by_sections_action
{
};

struct connect_current_timeline_action
{
};

// None: at the end.
struct add_and_select_section_in_timeline_action
{
    std::optional<std::size_t> index;
    uuid_for<osr::model::section> section;
};

struct replace_and_select_section_in_timeline_action
{
    std::size_t index = 0;
    uuid_for<osr::model::section> section;
};

struct change_timeline_section_duration_action
{
    std::size_t index = 0;  // a timeline item
    double duration = 16.0; // beats
};

using edit_timeline_action_variant =
    std::variant<split_selected_regions_by_sections_action, connect_current_timeline_action,
                 add_and_select_section_in_timeline_action,
                 replace_and_select_section_in_timeline_action,
                 change_timeline_section_duration_action>;

// The edits of the user's timeline as a whole. Converts implicitly from any
// alternative.
struct edit_timeline_action
{
    edit_timeline_action_variant value;

    edit_timeline_action() = default;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_timeline_action> &&
             std::is_constructible_v<edit_timeline_action_variant, T&&>)
        edit_timeline_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

// Throws std::out_of_range "index out of range" for an item index past the
// editor's timeline.
std::pair<arrangement, editor> update(arrangement a, editor e, edit_timeline_action action);

std::string describe(const edit_timeline_action& action, const arrangement& a);

// Region `r` of track `t`, sounding past the end of the section of item
// `index`, cut at that end; the rest goes to the section of the next item,
// at its sorted place, and is cut again while it outlasts that section. A
// region in the last item, or one that starts after its section's end, is
// left alone.
arrangement split_region_at_section_end(arrangement a, const timeline_state& timeline,
                                        std::size_t index, uuid_for<track> t, region r);

} // namespace osr::model
