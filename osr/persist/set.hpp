#pragma once

#include "osr/persist/detail/hash_container.hpp"

#include <functional>
#include <initializer_list>
#include <iterator>
#include <vector>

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

template <class T, class Hash, class Equal> class set_transient;

// Persistent hash set, iterated in an order that depends on the content only
// when T has an operator< (values whose whole hashes are equal are then kept
// sorted). Values without one that share a hash keep the order they were
// inserted in, so two equal sets may iterate differently; code whose results
// follow the order checks `content_ordered`.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class set : public detail::hash_container<
                detail::champ<T, detail::set_key, Hash, Equal, detail::set_entry_equal<Equal>>,
                set<T, Hash, Equal>>
{
public:
    using hasher = Hash;
    using key_equal = Equal;

    using transient_type = set_transient<T, Hash, Equal>;

    // Whether equal sets always iterate alike.
    static constexpr bool content_ordered = detail::ordered_key<T>;

    set() = default;
    set(std::initializer_list<T> values)
    {
        for (const auto& v : values) {
            *this = std::move(*this).insert(v);
        }
    }
    // The set that inserting the values in order gives.
    template <std::input_iterator It>
    set(It first, It last) : set(set::built(first, last))
    {
    }

    const T* find(const T& v) const { return this->lookup(v); }
    set insert(T v) const& { return this->with(std::move(v)); }
    set insert(T v) && { return std::move(*this).with(std::move(v)); }
    set erase(const T& v) const& { return this->without(v); }
    set erase(const T& v) && { return std::move(*this).without(v); }

    // A builder that owns its nodes; O(1) each way.
    transient_type transient() const& { return transient_type(*this); }
    transient_type transient() && { return transient_type(std::move(*this)); }
};

// The builder of a set: writes change the nodes it owns in place.
template <class T, class Hash, class Equal>
class set_transient : public detail::hash_transient<set<T, Hash, Equal>>
{
    using base = detail::hash_transient<set<T, Hash, Equal>>;

public:
    set_transient() = default;

    const T* find(const T& v) const { return this->value_.find(v); }
    void insert(T v) { this->value_ = std::move(this->value_).insert(std::move(v)); }
    void erase(const T& v) { this->value_ = std::move(this->value_).erase(v); }

private:
    friend class set<T, Hash, Equal>;
    explicit set_transient(set<T, Hash, Equal> s) : base(std::move(s)) {}
};

} // namespace osr::persist
