// Constants: readers of a value that never changes.
//
//   osr::store::reader<std::string> dir = osr::store::constant{std::string{}};
#pragma once

#include "osr/store/reader.hpp"

namespace osr::store {

template <class T> class constant : public reader<T>
{
public:
    explicit constant(T value)
        : reader<T>{std::make_shared<detail::constant_node<T>>(std::move(value))}
    {
    }
};

template <class T> constant(T) -> constant<T>;

template <class T> constant<std::decay_t<T>> make_constant(T&& value)
{
    return constant<std::decay_t<T>>{std::forward<T>(value)};
}

} // namespace osr::store
