#pragma once

// Only for the units that compile the members of a variant_action.

#include "osr/model/variant_action.hpp"

#include <type_traits>
#include <utility>

namespace osr::model::detail {

// The moves are declared noexcept: the unit compiling the members asserts
// this of the variant.
template <class Variant>
inline constexpr bool moves_without_throwing =
    std::conjunction_v<std::is_nothrow_move_constructible<Variant>,
                       std::is_nothrow_move_assignable<Variant>>;

// Written out rather than defaulted: GCC rejects an explicit instantiation
// declaration that follows a defaulted definition, as the units of one batch
// of a unity build have it.
template <class Variant>
variant_action<Variant>::variant_action(const variant_action& other) : value(other.value)
{
}
template <class Variant>
variant_action<Variant>::variant_action(variant_action&& other) noexcept
    : value(std::move(other.value))
{
}
template <class Variant> variant_action<Variant>::~variant_action()
{
}

} // namespace osr::model::detail
