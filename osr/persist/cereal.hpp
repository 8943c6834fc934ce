/*
 * Plugs the persistent containers into cereal through free save and load templates, which cereal
 * finds by argument-dependent lookup. Saving writes a count and then the entries in iteration
 * order. Loading reads the same layout into a local transient or std::vector and assigns the
 * target last, so an exception midway leaves the target as it was. Boxes carry no count: their
 * value goes straight to the archive.
 */
#pragma once

// cereal save/load for the persistent containers. Sequences, sets and tables
// are written as arrays of their elements, maps as cereal writes std::map
// (an array of key/value items), a box of a number or string as that
// value. Reading the same key
// twice into a set, table or map fails rather than dropping an entry.

#include "osr/persist/array.hpp"
#include "osr/persist/box.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"
#include "osr/persist/vector.hpp"

#include <cereal/cereal.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist {

namespace detail {

template <class Archive, class Container> void save_elements(Archive& ar, const Container& c)
{
    // The count must precede the elements, because loading reads it first to know how many follow.
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(c.size())));
    for (const auto& v : c) {
        ar(v);
    }
}

// Reads an array of elements in file order, handing each to f. No reserve:
// the count comes from the input.
template <class T, class Archive, class F> void load_elements(Archive& ar, F&& f)
{
    cereal::size_type n = 0;
    ar(cereal::make_size_tag(n));
    for (cereal::size_type i = 0; i < n; ++i) {
        // A fresh value each round, since f may move from the last one. T must therefore be
        // default constructible.
        T v{};
        ar(v);
        f(std::move(v));
    }
}

// Collects first because an array copies its whole storage on every push_back: appending 4
// elements one by one would construct 1 + 2 + 3 + 4 = 10.
template <class T, class Archive> std::vector<T> load_elements(Archive& ar)
{
    std::vector<T> items;
    load_elements<T>(ar, [&](T&& v) { items.push_back(std::move(v)); });
    return items;
}

[[noreturn]] inline void duplicate_items()
{
    // Throws cereal's own exception type, so callers handle a repeated key like other archive
    // errors.
    throw cereal::Exception("duplicate items?");
}

} // namespace detail

template <class Archive, class T> void save(Archive& ar, const vector<T>& v)
{
    detail::save_elements(ar, v);
}
template <class Archive, class T> void load(Archive& ar, vector<T>& v)
{
    // Starts from an empty vector, so what v held before is replaced, not appended to.
    auto t = vector<T>{}.transient();
    detail::load_elements<T>(ar, [&](T&& e) { t.push_back(std::move(e)); });
    v = std::move(t).persistent();
}

template <class Archive, class T> void save(Archive& ar, const flex_vector<T>& v)
{
    detail::save_elements(ar, v);
}
template <class Archive, class T> void load(Archive& ar, flex_vector<T>& v)
{
    auto t = flex_vector<T>{}.transient();
    detail::load_elements<T>(ar, [&](T&& e) { t.push_back(std::move(e)); });
    v = std::move(t).persistent();
}

template <class Archive, class T> void save(Archive& ar, const array<T>& a)
{
    detail::save_elements(ar, a);
}
template <class Archive, class T> void load(Archive& ar, array<T>& a)
{
    auto items = detail::load_elements<T>(ar);
    // Move iterators over a std::vector still give their distance, so the array allocates once at
    // the exact size and moves each element in.
    a = array<T>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

template <class Archive, class T, class Hash, class Equal>
void save(Archive& ar, const set<T, Hash, Equal>& s)
{
    detail::save_elements(ar, s);
}
template <class Archive, class T, class Hash, class Equal>
void load(Archive& ar, set<T, Hash, Equal>& s)
{
    auto result = set<T, Hash, Equal>{}.transient();
    detail::load_elements<T>(ar, [&](T&& v) {
        // Must come before the insert, which gives v away. Reading 3, 5, 3 throws at the second 3
        // and s keeps its old contents.
        if (result.count(v)) {
            detail::duplicate_items();
        }
        result.insert(std::move(v));
    });
    s = std::move(result).persistent();
}

template <class Archive, class T, class KeyFn, class Hash, class Equal>
void save(Archive& ar, const table<T, KeyFn, Hash, Equal>& t)
{
    detail::save_elements(ar, t);
}
template <class Archive, class T, class KeyFn, class Hash, class Equal>
void load(Archive& ar, table<T, KeyFn, Hash, Equal>& t)
{
    auto result = table<T, KeyFn, Hash, Equal>{}.transient();
    detail::load_elements<T>(ar, [&](T&& v) {
        // Only the key counts: two entries with equal keys are duplicates even when their other
        // fields differ.
        if (result.count(KeyFn{}(std::as_const(v)))) {
            detail::duplicate_items();
        }
        result.insert(std::move(v));
    });
    t = std::move(result).persistent();
}

template <class Archive, class K, class V, class Hash, class Equal>
void save(Archive& ar, const map<K, V, Hash, Equal>& m)
{
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(m.size())));
    for (const auto& [k, v] : m) {
        ar(cereal::make_map_item(k, v));
    }
}
template <class Archive, class K, class V, class Hash, class Equal>
void load(Archive& ar, map<K, V, Hash, Equal>& m)
{
    cereal::size_type n = 0;
    ar(cereal::make_size_tag(n));
    auto result = map<K, V, Hash, Equal>{}.transient();
    for (cereal::size_type i = 0; i < n; ++i) {
        K k{};
        V v{};
        ar(cereal::make_map_item(k, v));
        // Checked while k is still intact; the call below moves from it.
        if (result.count(k)) {
            detail::duplicate_items();
        }
        result.set(std::move(k), std::move(v));
    }
    m = std::move(result).persistent();
}

// A box of a number or a string is written as that value itself.
template <class T>
concept minimal_boxed = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

template <class Archive, minimal_boxed T> T save_minimal(const Archive&, const box<T>& b)
{
    return b.get();
}
// type_identity_t keeps v out of deduction, so T comes from the box alone.
template <class Archive, minimal_boxed T>
void load_minimal(const Archive&, box<T>& b, const std::type_identity_t<T>& v)
{
    b = box<T>(v);
}

// The constraint leaves cereal one way to save each box type; it rejects a type that has both save
// and save_minimal.
template <class Archive, class T>
requires(!minimal_boxed<T>) void save(Archive& ar, const box<T>& b)
{
    ar(b.get());
}
template <class Archive, class T>
requires(!minimal_boxed<T>) void load(Archive& ar, box<T>& b)
{
    T v{};
    ar(v);
    // Installs a new holder, so other boxes sharing the old value do not change.
    b = box<T>(std::move(v));
}

} // namespace osr::persist
