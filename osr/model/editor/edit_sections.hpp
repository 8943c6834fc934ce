#pragma once

#include "osr/model/editor/editor.hpp"
#include "osr/persist/set.hpp"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

// Timeline items at `indices` dragged from item `from` to the place of item
// `to` (both counted before the move), or copies of their sections.
struct move_sections_action
{
    std::size_t from = 0;
    std::size_t to = 0;
    persist::set<std::size_t> indices;
    bool copy = false;
};

struct split_section_action
{
};

struct join_sections_action
{
};

// `connect`: a transition from the section before the new one to it.
struct add_new_section_action
{
    bool connect = false;
};

// The section at `index` of the section order, with the selected ones, moved
// in front of `position` (counted before the move).
struct reorder_sections_action
{
    std::size_t index = 0;
    std::size_t position = 0;
};

struct create_section_from_selection_action
{
};

struct fit_sections_to_contents_action
{
};

using edit_sections_action_variant =
    std::variant<move_sections_action, split_section_action, join_sections_action,
                 add_new_section_action, reorder_sections_action,
                 create_section_from_selection_action, fit_sections_to_contents_action>;

// The edits of whole sections. Converts implicitly from any alternative.
struct edit_sections_action
{
    edit_sections_action_variant value;

    edit_sections_action() = default;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_sections_action> &&
             std::is_constructible_v<edit_sections_action_variant, T&&>)
        edit_sections_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

// Throws std::runtime_error "bad section index!" for a reorder of a position
// outside the section order.
std::pair<arrangement, editor> update(arrangement a, editor e, edit_sections_action action);

std::string describe(const edit_sections_action& action, const arrangement& a);

// The section of the item under the selection's start cut in two there; the
// second half becomes a new section after it in the section order, the
// timeline and the current form. Nothing changes for a point within 0.5 s of
// the item's edges.
std::pair<arrangement, editor> split_section(arrangement a, editor e);

// Each selected section's length set to where its lanes' last regions end.
std::pair<arrangement, editor> fit_sections_to_contents(arrangement a, editor e);

// The selected items' contents one after another in one new section, placed
// after the last of them and selected. Fewer than two items change nothing.
std::pair<arrangement, editor> join_sections(arrangement a, editor e);

// What a time or region selection covers copied into a new section of its
// length, after the item where the selection ends; the selection moves onto
// the copy.
std::pair<arrangement, editor> create_section_from_selection(arrangement a, editor e);

} // namespace osr::model
