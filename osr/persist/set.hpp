#pragma once

#include "osr/persist/detail/hash_container.hpp"

#include <functional>
#include <initializer_list>
#include <iterator>

namespace osr::persist {

namespace detail {
struct set_key
{
    template <class T> const T& operator()(const T& v) const { return v; }
};
template <class Equal> struct set_entry_equal
{
    template <class T> bool operator()(const T& a, const T& b) const { return Equal{}(a, b); }
};
} // namespace detail

// Persistent hash set, iterated in an order that depends on the content only.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class set : public detail::hash_container<
                detail::champ<T, detail::set_key, Hash, Equal, detail::set_entry_equal<Equal>>,
                set<T, Hash, Equal>>
{
public:
    using hasher = Hash;
    using key_equal = Equal;

    set() = default;
    set(std::initializer_list<T> values)
    {
        for (const auto& v : values) {
            *this = insert(v);
        }
    }
    template <std::input_iterator It> set(It first, It last)
    {
        for (; first != last; ++first) {
            *this = insert(*first);
        }
    }

    const T* find(const T& v) const { return this->lookup(v); }
    set insert(T v) const { return this->with(std::move(v)); }
    set erase(const T& v) const { return this->without(v); }
};

} // namespace osr::persist
