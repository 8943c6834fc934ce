/*
 * Gives history and melvador_app their copy, move and destroy members in one place, all defaulted,
 * and defines the action variant's members that the header declares extern.
 */
#include "osr/model/app/app_state.hpp"
#include "osr/model/variant_action_members.hpp"

namespace osr::model {

// A field added to either struct needs no change here: defaulted members cover each field.
history::history() = default;
history::history(const history&) = default;
history::history(history&&) noexcept = default;
history& history::operator=(const history&) = default;
history& history::operator=(history&&) noexcept = default;
history::~history() = default;

melvador_app::melvador_app() = default;
melvador_app::melvador_app(const melvador_app&) = default;
melvador_app::melvador_app(melvador_app&&) noexcept = default;
melvador_app& melvador_app::operator=(const melvador_app&) = default;
melvador_app& melvador_app::operator=(melvador_app&&) noexcept = default;
melvador_app::~melvador_app() = default;

static_assert(detail::moves_without_throwing<melvador_app_action_variant>);
OSR_MODEL_VARIANT_ACTION_MEMBERS(, melvador_app_action_variant);

} // namespace osr::model
