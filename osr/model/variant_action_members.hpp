#pragma once

// Only for the units that compile the members of a variant_action.

#include "osr/model/variant_action.hpp"

#include <type_traits>

namespace osr::model::detail {

// The moves are declared noexcept: the unit compiling the members asserts
// this of the variant.
template <class Variant>
inline constexpr bool moves_without_throwing =
    std::is_nothrow_move_constructible_v<Variant>&& std::is_nothrow_move_assignable_v<Variant>;

template <class Variant> variant_action<Variant>::variant_action(const variant_action&) = default;
template <class Variant>
variant_action<Variant>::variant_action(variant_action&&) noexcept = default;
template <class Variant> variant_action<Variant>::~variant_action() = default;

} // namespace osr::model::detail
