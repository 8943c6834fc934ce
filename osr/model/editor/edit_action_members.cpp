#include "osr/model/editor/edit_action.hpp"
#include "osr/model/variant_action_members.hpp"

// Apart from the edits' reducer: copying and destroying the variant of every
// edit is a unit's worth of compiling on its own.

namespace osr::model {

static_assert(detail::moves_without_throwing<edit_action_variant>);
OSR_MODEL_VARIANT_ACTION_MEMBERS(, edit_action_variant);

} // namespace osr::model
