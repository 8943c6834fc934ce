#pragma once

#include "osr/persist/detail/hash_container.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

namespace osr::persist {

namespace detail {
template <class K, class V> struct map_key
{
    const K& operator()(const std::pair<K, V>& p) const { return p.first; }
};
template <class K, class V, class Equal> struct map_entry_equal
{
    bool operator()(const std::pair<K, V>& a, const std::pair<K, V>& b) const
    {
        return Equal{}(a.first, b.first) && a.second == b.second;
    }
};
} // namespace detail

// Persistent hash map. Iteration yields const std::pair<K, V>& in an order
// that depends on the content only (see detail/champ.hpp).
template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class map
    : public detail::hash_container<detail::champ<std::pair<K, V>, detail::map_key<K, V>, Hash,
                                                  Equal, detail::map_entry_equal<K, V, Equal>>,
                                    map<K, V, Hash, Equal>>
{
    using base = detail::hash_container<detail::champ<std::pair<K, V>, detail::map_key<K, V>, Hash,
                                                      Equal, detail::map_entry_equal<K, V, Equal>>,
                                        map<K, V, Hash, Equal>>;

public:
    using mapped_type = V;
    using hasher = Hash;
    using key_equal = Equal;

    map() = default;
    map(std::initializer_list<std::pair<K, V>> entries)
    {
        for (const auto& e : entries) {
            *this = insert(e);
        }
    }

    const V* find(const K& k) const
    {
        const auto* e = this->lookup(k);
        return e ? &e->second : nullptr;
    }
    const V& operator[](const K& k) const
    {
        const V* v = find(k);
        return v ? *v : default_value();
    }
    const V& at(const K& k) const
    {
        const V* v = find(k);
        if (!v) {
            throw std::out_of_range("key not found");
        }
        return *v;
    }

    map set(K k, V v) const { return this->with(std::pair<K, V>(std::move(k), std::move(v))); }
    map insert(std::pair<K, V> e) const { return this->with(std::move(e)); }
    map erase(const K& k) const { return this->without(k); }

    // f(const V&) -> V, given V{} when k is absent.
    template <class F> map update(K k, F f) const
    {
        const V* v = find(k);
        V next = v ? f(*v) : f(V{});
        return set(std::move(k), std::move(next));
    }
    template <class F> map update_if_exists(K k, F f) const
    {
        const V* v = find(k);
        if (!v) {
            return this->self();
        }
        V next = f(*v);
        return set(std::move(k), std::move(next));
    }

private:
    static const V& default_value()
    {
        static const V value{};
        return value;
    }
};

} // namespace osr::persist
