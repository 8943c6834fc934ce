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

template <class K, class V, class Hash, class Equal> class map_transient;

// Persistent hash map. Iteration yields const std::pair<K, V>& in an order
// that depends on the content only when K has an operator< (see
// detail/champ.hpp): entries whose whole hashes are equal are then kept
// sorted. For a key without one they keep the order they were inserted in,
// so two equal maps may iterate differently; code whose results follow the
// order checks `content_ordered`.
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

    using transient_type = map_transient<K, V, Hash, Equal>;

    // Whether equal maps always iterate alike.
    static constexpr bool content_ordered = detail::ordered_key<K>;

    map() = default;
    map(std::initializer_list<std::pair<K, V>> entries)
    {
        for (const auto& e : entries) {
            *this = std::move(*this).insert(e);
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

    map set(K k, V v) const& { return this->with(std::pair<K, V>(std::move(k), std::move(v))); }
    map set(K k, V v) &&
    {
        return std::move(*this).with(std::pair<K, V>(std::move(k), std::move(v)));
    }
    map insert(std::pair<K, V> e) const& { return this->with(std::move(e)); }
    map insert(std::pair<K, V> e) && { return std::move(*this).with(std::move(e)); }
    map erase(const K& k) const& { return this->without(k); }
    map erase(const K& k) && { return std::move(*this).without(k); }

    // f(const V&) -> V, given V{} when k is absent.
    template <class F> map update(K k, F f) const&
    {
        const V* v = find(k);
        V next = v ? f(*v) : f(V{});
        return set(std::move(k), std::move(next));
    }
    template <class F> map update(K k, F f) &&
    {
        const V* v = find(k);
        V next = v ? f(*v) : f(V{});
        return std::move(*this).set(std::move(k), std::move(next));
    }
    template <class F> map update_if_exists(K k, F f) const&
    {
        const V* v = find(k);
        if (!v) {
            return this->self();
        }
        V next = f(*v);
        return set(std::move(k), std::move(next));
    }
    template <class F> map update_if_exists(K k, F f) &&
    {
        const V* v = find(k);
        if (!v) {
            return std::move(*this);
        }
        V next = f(*v);
        return std::move(*this).set(std::move(k), std::move(next));
    }

    // A builder that owns its nodes; O(1) each way.
    transient_type transient() const& { return transient_type(*this); }
    transient_type transient() && { return transient_type(std::move(*this)); }

private:
    static const V& default_value()
    {
        static const V value{};
        return value;
    }
};

// The builder of a map: writes change the nodes it owns in place.
template <class K, class V, class Hash, class Equal>
class map_transient : public detail::hash_transient<map<K, V, Hash, Equal>>
{
    using base = detail::hash_transient<map<K, V, Hash, Equal>>;

public:
    map_transient() = default;

    const V* find(const K& k) const { return this->value_.find(k); }
    const V& at(const K& k) const { return this->value_.at(k); }

    void set(K k, V v) { this->value_ = std::move(this->value_).set(std::move(k), std::move(v)); }
    void insert(std::pair<K, V> e) { this->value_ = std::move(this->value_).insert(std::move(e)); }
    void erase(const K& k) { this->value_ = std::move(this->value_).erase(k); }
    template <class F> void update(K k, F f)
    {
        this->value_ = std::move(this->value_).update(std::move(k), std::move(f));
    }
    template <class F> void update_if_exists(K k, F f)
    {
        this->value_ = std::move(this->value_).update_if_exists(std::move(k), std::move(f));
    }

private:
    friend class map<K, V, Hash, Equal>;
    explicit map_transient(map<K, V, Hash, Equal> m) : base(std::move(m)) {}
};

} // namespace osr::persist
