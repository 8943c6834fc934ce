#pragma once

#include <type_traits>
#include <utility>

namespace osr::model::detail {

// The base of an action that is one alternative of `Variant`, held in
// `value`. It converts implicitly from whatever the variant does. Copying,
// moving and destroying it are declared only: the unit that instantiates it
// explicitly (with variant_action_members.hpp) compiles them once, where
// every unit that passes an action on would compile them again.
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
    variant_action& operator=(const variant_action&);
    variant_action& operator=(variant_action&&) noexcept;
    ~variant_action();
};

} // namespace osr::model::detail
