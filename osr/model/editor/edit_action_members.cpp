#include "osr/model/editor/edit_action.hpp"

// Apart from the edits' reducer: copying and destroying the variant of every
// edit is a unit's worth of compiling on its own.

namespace osr::model {

edit_action::edit_action(const edit_action&) = default;
edit_action::edit_action(edit_action&&) noexcept = default;
edit_action& edit_action::operator=(const edit_action&) = default;
edit_action& edit_action::operator=(edit_action&&) noexcept = default;
edit_action::~edit_action() = default;

} // namespace osr::model
