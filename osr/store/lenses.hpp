// Lenses: a view of a part of a value, and the way to set that part.
//
//   reader.zoom(osr::store::lenses::attr(&model::name))      // a member
//   reader.zoom(osr::store::lenses::at(key))                 // std::optional of an element
//   reader.zoom(osr::store::lenses::at_or(key))              // the element or a default one
//   reader.zoom(osr::store::lenses::at_or(key, fallback))    // the element or `fallback`
//
// `at` and `at_or` work on any container with find() (maps, tables, hash maps:
// find() returning a pointer or an iterator) and on random-access containers
// indexed by an integer. Through a cursor, `at` sets an element that exists
// and leaves the container alone otherwise; `at_or` also inserts a missing one
// into containers that can take it (set, update or insert_or_assign).
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace osr::store::lenses {

template <class Whole, class Part> struct attr_lens
{
    Part Whole::*member;

    template <class W> const Part& view(const W& w) const
    {
        return static_cast<const Whole&>(w).*member;
    }

    template <class W> W set(W w, Part part) const
    {
        static_cast<Whole&>(w).*member = std::move(part);
        return w;
    }
};

template <class Whole, class Part> attr_lens<Whole, Part> attr(Part Whole::*member)
{
    return {member};
}

namespace detail {

template <class C, class K> const auto* lookup(const C& c, const K& key)
{
    if constexpr (requires { c.find(key); }) {
        using found = decltype(c.find(key));
        if constexpr (std::is_pointer_v<found>) {
            return c.find(key);
        } else {
            auto it = c.find(key);
            if constexpr (requires { it->second; }) {
                using element = std::remove_cvref_t<decltype(it->second)>;
                return it == c.end() ? static_cast<const element*>(nullptr) : &it->second;
            } else {
                using element = std::remove_cvref_t<decltype(*it)>;
                return it == c.end() ? static_cast<const element*>(nullptr) : &*it;
            }
        }
    } else {
        static_assert(std::is_integral_v<K>,
                      "at: the container has no find() and the key is no index");
        using element = std::remove_cvref_t<decltype(c[std::size_t{}])>;
        if constexpr (std::is_signed_v<K>)
            if (key < 0)
                return static_cast<const element*>(nullptr);
        return static_cast<std::size_t>(key) < c.size() ? &c[static_cast<std::size_t>(key)]
                                                        : static_cast<const element*>(nullptr);
    }
}

template <class C, class K>
using element_t =
    std::remove_cvref_t<decltype(*lookup(std::declval<const C&>(), std::declval<const K&>()))>;

template <class C, class K> constexpr bool keyed = requires(const C& c, const K& k)
{
    c.find(k);
};

// Replaces (or, where the container can take it, inserts) the element under `key`.
template <class C, class K, class V> C assign(C c, const K& key, V value)
{
    if constexpr (keyed<C, K> && requires { c.set(key, std::move(value)); }) {
        return c.set(key, std::move(value));
    } else if constexpr (keyed<C, K> &&
                         requires { c.update(key, [&](const auto&) { return value; }); }) {
        return c.update(key, [&](const auto&) { return std::move(value); });
    } else if constexpr (requires { c.insert_or_assign(key, std::move(value)); }) {
        c.insert_or_assign(key, std::move(value));
        return c;
    } else if constexpr (requires { c.set(std::size_t{}, std::move(value)); }) {
        return c.set(static_cast<std::size_t>(key), std::move(value));
    } else {
        c[static_cast<std::size_t>(key)] = std::move(value);
        return c;
    }
}

struct value_initialised
{
};

} // namespace detail

template <class Key> struct at_lens
{
    Key key;

    template <class C> std::optional<detail::element_t<C, Key>> view(const C& c) const
    {
        if (const auto* e = detail::lookup(c, key))
            return *e;
        return std::nullopt;
    }

    template <class C> C set(C c, std::optional<detail::element_t<C, Key>> part) const
    {
        if (!part || !detail::lookup(c, key))
            return c;
        return detail::assign(std::move(c), key, std::move(*part));
    }
};

template <class Key, class Default = detail::value_initialised> struct at_or_lens
{
    Key key;
    Default fallback;

    template <class C> detail::element_t<C, Key> view(const C& c) const
    {
        if (const auto* e = detail::lookup(c, key))
            return *e;
        if constexpr (std::is_same_v<Default, detail::value_initialised>)
            return detail::element_t<C, Key>{};
        else
            return detail::element_t<C, Key>(fallback);
    }

    template <class C> C set(C c, detail::element_t<C, Key> part) const
    {
        if (!detail::keyed<C, Key> && !detail::lookup(c, key))
            return c;
        return detail::assign(std::move(c), key, std::move(part));
    }
};

template <class Key> at_lens<std::decay_t<Key>> at(Key&& key)
{
    return {std::forward<Key>(key)};
}

template <class Key> at_or_lens<std::decay_t<Key>> at_or(Key&& key)
{
    return {std::forward<Key>(key), {}};
}

template <class Key, class Default>
at_or_lens<std::decay_t<Key>, std::decay_t<Default>> at_or(Key&& key, Default&& fallback)
{
    return {std::forward<Key>(key), std::forward<Default>(fallback)};
}

} // namespace osr::store::lenses
