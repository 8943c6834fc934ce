#pragma once

#include "osr/persist/detail/hash_container.hpp"

#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist {

// The key of a record: its id member.
struct table_key_fn
{
    template <class T> decltype(auto) operator()(T&& record) const
    {
        return (std::forward<T>(record).id);
    }
};

namespace detail {
template <class T, class KeyFn>
using table_key_t = std::decay_t<std::invoke_result_t<KeyFn, const T&>>;

// Hands the trie a reference to the key even when KeyFn builds it by value.
template <class T, class KeyFn> struct table_key
{
    decltype(auto) operator()(const T& v) const { return KeyFn{}(v); }
};
template <class T> struct table_entry_equal
{
    bool operator()(const T& a, const T& b) const { return a == b; }
};
// The defaults of a table's hash and key comparison, named without the
// commas that a macro argument cannot hold (see instances.hpp).
template <class T> using table_key_hash = std::hash<table_key_t<T, table_key_fn>>;
template <class T> using table_key_equal = std::equal_to<table_key_t<T, table_key_fn>>;
} // namespace detail

template <class T, class KeyFn, class Hash, class Equal> class table_transient;

// Persistent set of records keyed by KeyFn{}(record), iterated in an order
// that depends on the content only. KeyFn may build a composite key by value,
// e.g. a pair of an identifier and an index, with a Hash for it.
template <class T, class KeyFn = table_key_fn,
          class Hash = std::hash<detail::table_key_t<T, KeyFn>>,
          class Equal = std::equal_to<detail::table_key_t<T, KeyFn>>>
class table
    : public detail::hash_container<
          detail::champ<T, detail::table_key<T, KeyFn>, Hash, Equal, detail::table_entry_equal<T>>,
          table<T, KeyFn, Hash, Equal>>
{
public:
    using key_type = detail::table_key_t<T, KeyFn>;
    using hasher = Hash;
    using key_equal = Equal;

    using transient_type = table_transient<T, KeyFn, Hash, Equal>;

    table() = default;
    table(std::initializer_list<T> records)
    {
        for (const auto& r : records) {
            *this = std::move(*this).insert(r);
        }
    }
    // The table that inserting the records in order gives (of two with one
    // key, the later).
    template <std::input_iterator It>
    table(It first, It last) : table(table::built(first, last))
    {
    }

    const T* find(const key_type& k) const { return this->lookup(k); }
    const T& operator[](const key_type& k) const
    {
        const T* r = find(k);
        return r ? *r : default_record();
    }
    const T& at(const key_type& k) const
    {
        const T* r = find(k);
        if (!r) {
            throw std::out_of_range("key not found");
        }
        return *r;
    }

    // Replaces the record with the same key.
    table insert(T record) const& { return this->with(std::move(record)); }
    table insert(T record) && { return std::move(*this).with(std::move(record)); }
    table erase(const key_type& k) const& { return this->without(k); }
    table erase(const key_type& k) && { return std::move(*this).without(k); }

    // f(const T&) -> T; when k is absent f gets a default record carrying k.
    // A result with another key replaces the record under k.
    template <class F> table update(key_type k, F f) const& { return table(*this).updated(k, f); }
    template <class F> table update(key_type k, F f) && { return std::move(*this).updated(k, f); }
    template <class F> table update_if_exists(key_type k, F f) const&
    {
        const T* r = find(k);
        if (!r) {
            return this->self();
        }
        return table(*this).replaced(k, f(*r));
    }
    template <class F> table update_if_exists(key_type k, F f) &&
    {
        const T* r = find(k);
        if (!r) {
            return std::move(*this);
        }
        T next = f(*r);
        return std::move(*this).replaced(k, std::move(next));
    }

    // f(const T&) -> T for every record, each keeping its key (else
    // std::invalid_argument): equal to the table of the results in this
    // table's order, built without sorting or looking up.
    template <class F> table transformed(F f) const { return this->mapped(f); }

    // A builder that owns its nodes; O(1) each way.
    transient_type transient() const& { return transient_type(*this); }
    transient_type transient() && { return transient_type(std::move(*this)); }

private:
    template <class F> table updated(const key_type& k, F& f) &&
    {
        const T* r = find(k);
        if (r) {
            T next = f(*r);
            return std::move(*this).replaced(k, std::move(next));
        }
        T fresh{};
        using key_ref = std::invoke_result_t<KeyFn, T&>;
        if constexpr (std::is_lvalue_reference_v<key_ref> &&
                      std::is_assignable_v<key_ref, const key_type&>) {
            KeyFn{}(fresh) = k;
        }
        T next = f(std::as_const(fresh));
        return std::move(*this).replaced(k, std::move(next));
    }
    table replaced(const key_type& k, T next) &&
    {
        if (Equal{}(KeyFn{}(std::as_const(next)), k)) {
            return std::move(*this).insert(std::move(next));
        }
        return std::move(*this).erase(k).insert(std::move(next));
    }
    static const T& default_record()
    {
        static const T value{};
        return value;
    }
};

// The builder of a table: writes change the nodes it owns in place.
template <class T, class KeyFn, class Hash, class Equal>
class table_transient : public detail::hash_transient<table<T, KeyFn, Hash, Equal>>
{
    using base = detail::hash_transient<table<T, KeyFn, Hash, Equal>>;
    using persistent_type = table<T, KeyFn, Hash, Equal>;

public:
    using key_type = typename persistent_type::key_type;

    table_transient() = default;

    const T* find(const key_type& k) const { return this->value_.find(k); }
    const T& at(const key_type& k) const { return this->value_.at(k); }

    void insert(T record) { this->value_ = std::move(this->value_).insert(std::move(record)); }
    void erase(const key_type& k) { this->value_ = std::move(this->value_).erase(k); }
    template <class F> void update(key_type k, F f)
    {
        this->value_ = std::move(this->value_).update(std::move(k), std::move(f));
    }
    template <class F> void update_if_exists(key_type k, F f)
    {
        this->value_ = std::move(this->value_).update_if_exists(std::move(k), std::move(f));
    }

private:
    friend class table<T, KeyFn, Hash, Equal>;
    explicit table_transient(persistent_type t) : base(std::move(t)) {}
};

} // namespace osr::persist
