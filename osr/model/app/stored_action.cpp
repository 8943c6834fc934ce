/*
 * Converts recorded actions between the plain variant and the stored variant, and writes the undo
 * label for either. The constructor and get() mirror each other: an edit is boxed by its family, a
 * gesture keeps its own fields beside a boxed edit, and the remaining kinds are boxed whole.
 * Labels are written for the plain form only, so a stored action is unpacked before it is
 * described.
 */
#include "osr/model/app/history.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

#include <type_traits>

// Apart from the history's reducer: converting every kind of recorded action
// to and from its stored form is a unit's worth of compiling on its own.

namespace osr::model {

namespace {

using detail::overloaded;

// Boxes the family held inside the edit rather than the edit itself, so the stored variant keeps
// its own alternative for it. decay_t strips the const and the reference that decltype reports for
// the parameter.
detail::stored_edit store_edit(const edit_action& e)
{
    return std::visit(
        [](const auto& family) -> detail::stored_edit {
            return persist::box<std::decay_t<decltype(family)>>(family);
        },
        e.value);
}

edit_action load_edit(const detail::stored_edit& s)
{
    return std::visit([](const auto& family) { return edit_action(family.get()); }, s);
}

} // namespace

stored_action::stored_action(const recordable_action& action)
    : value_(
          std::visit(overloaded{
                         [](const edit_action& e) -> storage { return store_edit(e); },
                         [](const gesture_action& g) -> storage {
                             return detail::stored_gesture{g.gesture, store_edit(g.action), g.mode};
                         },
                         [](const auto& other) -> storage {
                             // On an equally good match a non-template overload wins over this
                             // generic one, so edits and gestures do not land here.
                             return persist::box<std::decay_t<decltype(other)>>(other);
                         },
                     },
                     action.value))
{
}

recordable_action stored_action::get() const
{
    return std::visit(
        overloaded{
            [](const detail::stored_edit& e) -> recordable_action { return load_edit(e); },
            [](const detail::stored_gesture& g) -> recordable_action {
                return gesture_action{g.gesture, load_edit(g.action), g.mode};
            },
            [](const auto& boxed) -> recordable_action { return boxed.get(); },
        },
        value_);
}
std::string describe(const recordable_action& action, const arrangement& a)
{
    return std::visit(
        overloaded{
            [&](const edit_action& e) { return describe(e, a); },
            [&](const gesture_action& g) { return describe(g.action, a); },
            [](const clear_action&) { return std::string("New document"); },
            [](const loaded_action& l) { return fmt::format("File loaded: {}", l.path); },
            [](const saved_action& s) { return fmt::format("File saved as: {}", s.path); },
            [](const restored_action& r) {
                // The colon depends on the path: an empty one gives "Document restored", while
                // "a.osr" gives "Document restored: a.osr".
                return fmt::format("Document restored{}{}", r.path.empty() ? "" : ": ", r.path);
            },
        },
        action.value);
}

std::string describe(const stored_action& action, const arrangement& a)
{
    return describe(action.get(), a);
}
} // namespace osr::model
