/*
 * Defines the edits that act on whichever sections the selection touches. The actions carry only
 * the new values and no positions, so the same action applied to another selection changes other
 * sections.
 */
#pragma once

#include "osr/model/editor/editor.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

struct delete_selected_sections_action
{
};

// Takes the items off the timeline and clears the selection; the sections themselves are not
// deleted, unlike with the action above.
struct remove_selected_sections_from_timeline_action
{
};

struct duplicate_selected_sections_action
{
    // When false, the copies get the outgoing transitions of their sources only.
    bool copy_incoming_transitions = false;
};

struct change_selected_sections_bpm_action
{
    double bpm = 120.0;
};

struct change_selected_sections_signature_action
{
    osr::model::signature signature;
};

struct change_selected_sections_bpm_lock_action
{
    // True locks and false unlocks; it sets a state and doesn't toggle.
    bool locked = false;
};

struct change_selected_sections_signature_lock_action
{
    bool locked = false;
};

using edit_selected_sections_action_variant =
    std::variant<delete_selected_sections_action, remove_selected_sections_from_timeline_action,
                 duplicate_selected_sections_action, change_selected_sections_bpm_action,
                 change_selected_sections_signature_action,
                 change_selected_sections_bpm_lock_action,
                 change_selected_sections_signature_lock_action>;

// The edits of the sections at the timeline positions the selection touches.
// Converts implicitly from any alternative.
struct edit_selected_sections_action
{
    edit_selected_sections_action_variant value;

    // Holds the first alternative, which is the delete, so a default-constructed action is not a
    // harmless no-op.
    edit_selected_sections_action() = default;

    // The constraint leaves out the type itself, so copies and moves go to the ordinary
    // constructors instead of being forwarded into the variant.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_selected_sections_action> &&
             std::is_constructible_v<edit_selected_sections_action_variant, T&&>)
        edit_selected_sections_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

// Throws std::out_of_range for a position past the arrangement's timeline.
std::pair<arrangement, editor> update(arrangement a, editor e,
                                      edit_selected_sections_action action);

std::string describe(const edit_selected_sections_action& action, const arrangement& a);

} // namespace osr::model
