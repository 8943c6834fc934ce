#pragma once

#include "osr/persist/detail/champ.hpp"

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist::detail {

// Root and size of a hash trie, shared by map, set and table; Self is the
// derived type that every modifier returns.
template <class Impl, class Self> class hash_container
{
public:
    using detail_impl = Impl;
    using key_type = typename Impl::key_type;
    using value_type = std::remove_cvref_t<decltype(*std::declval<typename Impl::iterator>())>;
    using size_type = std::size_t;
    using iterator = typename Impl::iterator;
    using const_iterator = iterator;
    using reference = const value_type&;
    using const_reference = const value_type&;

    hash_container() = default;
    hash_container(const hash_container&) = default;
    hash_container& operator=(const hash_container&) = default;
    // A moved-from container is empty, size included.
    hash_container(hash_container&& o) noexcept
        : root_(std::move(o.root_)), size_(std::exchange(o.size_, 0))
    {
    }
    hash_container& operator=(hash_container&& o) noexcept
    {
        root_.swap(o.root_);
        std::swap(size_, o.size_);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() const { return iterator(root_.get()); }
    iterator end() const { return iterator(); }

    std::size_t count(const key_type& k) const { return lookup(k) ? 1 : 0; }

    friend bool operator==(const Self& a, const Self& b)
    {
        return a.size_ == b.size_ && Impl::equal(a.root_.get(), b.root_.get());
    }

    // The same identity means the same value without comparing entries.
    const void* identity() const { return root_.get(); }
    const champ_node* detail_root() const { return root_.get(); }

protected:
    const auto* lookup(const key_type& k) const
    {
        return Impl::find(root_.get(), 0, k, Impl::hash_of(k));
    }

    template <class A> Self with(A&& v) const&
    {
        bool added = false;
        const std::size_t h = Impl::hash_of(Impl::key(v));
        auto r = Impl::set(root_.get(), 0, h, std::forward<A>(v), added);
        return make(std::move(r), size_ + (added ? 1 : 0));
    }

    // In place on the nodes this value alone holds.
    template <class A> Self with(A&& v) &&
    {
        bool added = false;
        const std::size_t h = Impl::hash_of(Impl::key(v));
        Impl::set_in_place(root_.slot(), 0, h, std::forward<A>(v), added);
        size_ += added ? 1 : 0;
        return std::move(static_cast<Self&>(*this));
    }

    Self without(const key_type& k) const&
    {
        if (!root_) {
            return self();
        }
        auto r = Impl::erase(root_.get(), 0, Impl::hash_of(k), k);
        if (r.kind == Impl::erased::missing) {
            return self();
        }
        return make(std::move(r.node), size_ - 1);
    }

    Self without(const key_type& k) &&
    {
        if (root_) {
            auto r = Impl::erase(root_.get(), 0, Impl::hash_of(k), k);
            if (r.kind != Impl::erased::missing) {
                root_ = std::move(r.node);
                --size_;
            }
        }
        return std::move(static_cast<Self&>(*this));
    }

    Self self() const { return static_cast<const Self&>(*this); }

    // The container that inserting `values` in order into an empty one
    // gives, built at once instead of node by node.
    static Self built(std::vector<value_type> values)
    {
        std::size_t count = 0;
        auto r = Impl::build(values, count);
        return make(std::move(r), count);
    }
    // The same from n values left in place, without a copy of them all.
    static Self built(const value_type* values, std::size_t n)
    {
        std::size_t count = 0;
        auto r = Impl::build(values, n, count);
        return make(std::move(r), count);
    }
    // The values of a range: in place when they lie one after another.
    template <class It> static Self built(It first, It last)
    {
        if constexpr (std::contiguous_iterator<It> &&
                      std::is_same_v<std::iter_value_t<It>, value_type>) {
            return built(std::to_address(first), static_cast<std::size_t>(last - first));
        } else {
            return built(std::vector<value_type>(first, last));
        }
    }

    // Every entry through f, which keeps keys: the same shape with new
    // entries.
    template <class F> Self mapped(F& f) const
    {
        return make(Impl::map_values(root_.get(), f), size_);
    }

private:
    static Self make(typename Impl::ref r, std::size_t size)
    {
        Self s;
        auto& base = static_cast<hash_container&>(s);
        base.root_ = std::move(r);
        base.size_ = size;
        return s;
    }

    typename Impl::ref root_;
    std::size_t size_ = 0;
};

// The common part of the builders of maps, sets and tables: a value whose
// nodes the builder alone holds, updated through the in-place operations.
// persistent() hands out a value sharing the nodes, after which the builder's
// first write to each of them copies it, so a value never sees a later write.
template <class Persistent> class hash_transient
{
public:
    using key_type = typename Persistent::key_type;
    using value_type = typename Persistent::value_type;
    using size_type = std::size_t;

    hash_transient() = default;

    std::size_t size() const { return value_.size(); }
    bool empty() const { return value_.empty(); }
    std::size_t count(const key_type& k) const { return value_.count(k); }

    Persistent persistent() const& { return value_; }
    Persistent persistent() && { return std::move(value_); }

protected:
    explicit hash_transient(Persistent v) : value_(std::move(v)) {}

    Persistent value_;
};

} // namespace osr::persist::detail
