#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace osr::util {

// Name table of an enumeration stored as text or logged. The owner of E
// specialises it with
//   static constexpr std::array<std::pair<const char*, E>, N> items;
// in the order of the enumeration.
template <class E> struct enum_meta;

// The name of the first item with this value; throws std::runtime_error
// "unknown enum value" when there is none.
template <class E> const char* enum_to_name(E value)
{
    for (const auto& [name, item] : enum_meta<E>::items) {
        if (item == value) {
            return name;
        }
    }
    throw std::runtime_error("unknown enum value");
}

// The value of the first item whose name equals the text exactly
// (case-sensitive); no value otherwise.
template <class E> std::optional<E> enum_from_name(std::string_view text)
{
    for (const auto& [name, item] : enum_meta<E>::items) {
        if (std::string_view{name} == text) {
            return item;
        }
    }
    return std::nullopt;
}

// enum_from_name for readers: throws std::runtime_error "unknown enum name".
template <class E> E enum_from_name_or_throw(std::string_view text)
{
    if (auto value = enum_from_name<E>(text)) {
        return *value;
    }
    throw std::runtime_error("unknown enum name");
}

} // namespace osr::util
