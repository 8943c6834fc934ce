/*
 * Expands the macros that define the history nodes and the action members, checking at compile
 * time that each variant moves without throwing.
 */
#include "osr/model/app/history.hpp"
#include "osr/model/variant_action_members.hpp"

OSR_MODEL_HISTORY_NODES();

namespace osr::model {

static_assert(detail::moves_without_throwing<recordable_action_variant>);
OSR_MODEL_VARIANT_ACTION_MEMBERS(, recordable_action_variant);
static_assert(detail::moves_without_throwing<history_action_variant>);
OSR_MODEL_VARIANT_ACTION_MEMBERS(, history_action_variant);

} // namespace osr::model
