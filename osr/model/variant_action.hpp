#pragma once

#include <type_traits>
#include <utility>

namespace osr::model::detail {

// The base of an action that is one alternative of `Variant`, held in
// `value`. It converts implicitly from whatever the variant does. Copying,
// moving and destroying it are compiled in one unit for each variant (see
// OSR_MODEL_VARIANT_ACTION_MEMBERS), where every unit that passes an action
// on would compile them again.
template <class Variant> struct variant_action
{
    Variant value;

    variant_action() = default;

    template <class T>
    requires(!std::is_base_of_v<variant_action, std::remove_cvref_t<T>> &&
             std::is_constructible_v<Variant, T&&>) variant_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }

    variant_action(const variant_action&);
    variant_action(variant_action&&) noexcept;
    ~variant_action();

    // Actions are passed on, seldom assigned: compiling the assignments once
    // for every variant would cost more than the few units that use them.
    variant_action& operator=(const variant_action&) = default;
    variant_action& operator=(variant_action&&) noexcept = default;
};

} // namespace osr::model::detail

// `prefix` is extern beside the action's declaration, and empty in the one
// unit that compiles the members (with variant_action_members.hpp).
#define OSR_MODEL_VARIANT_ACTION_MEMBERS(prefix, V)                                                \
    prefix template ::osr::model::detail::variant_action<V>::variant_action(                       \
        const variant_action&);                                                                    \
    prefix template ::osr::model::detail::variant_action<V>::variant_action(                       \
        variant_action&&) noexcept;                                                                \
    prefix template ::osr::model::detail::variant_action<V>::~variant_action()
