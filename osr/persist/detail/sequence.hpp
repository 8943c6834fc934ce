#pragma once

#include "osr/persist/detail/rrb.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace osr::persist::detail {

template <class T, class Persistent> class sequence_transient;

[[noreturn]] inline void sequence_out_of_range()
{
    throw std::out_of_range("out of range");
}

// The operations vector and flex_vector share; Self is the derived type that
// every modifier returns. Modifiers of an rvalue (a moved-from value) change
// the nodes it alone holds in place.
template <class T, class Self> class sequence
{
    using impl = rrb<T>;
    using tree = typename impl::tree;

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;
    using iterator = typename impl::iterator;
    using const_iterator = iterator;

    sequence() = default;
    sequence(std::initializer_list<T> values) { build(values.begin(), values.end()); }
    template <std::input_iterator It> sequence(It first, It last) { build(first, last); }

    std::size_t size() const { return tree_.size; }
    bool empty() const { return tree_.size == 0; }

    iterator begin() const { return iterator(tree_, 0); }
    iterator end() const { return iterator(tree_, tree_.size); }

    const T& operator[](std::size_t i) const { return impl::get(tree_, i); }
    const T& at(std::size_t i) const
    {
        check(i);
        return impl::get(tree_, i);
    }
    const T& front() const { return impl::get(tree_, 0); }
    const T& back() const { return impl::get(tree_, tree_.size - 1); }

    Self push_back(T v) const&
    {
        tree t = tree_;
        impl::push_back(t, std::move(v), true);
        return make(std::move(t));
    }
    Self push_back(T v) &&
    {
        impl::push_back(tree_, std::move(v), false);
        return make(std::move(tree_));
    }
    Self push_front(T v) const& { return insert(0, std::move(v)); }
    Self push_front(T v) && { return std::move(*this).insert(0, std::move(v)); }

    Self set(std::size_t i, T v) const&
    {
        check(i);
        tree t = tree_;
        impl::assign(t, i, std::move(v));
        return make(std::move(t));
    }
    Self set(std::size_t i, T v) &&
    {
        check(i);
        impl::assign(tree_, i, std::move(v));
        return make(std::move(tree_));
    }
    // f(const T&) -> T
    template <class F> Self update(std::size_t i, F f) const&
    {
        check(i);
        return set(i, f(impl::get(tree_, i)));
    }
    template <class F> Self update(std::size_t i, F f) &&
    {
        check(i);
        T next = f(impl::get(tree_, i));
        return std::move(*this).set(i, std::move(next));
    }

    // Inserts before position i (i == size() appends).
    Self insert(std::size_t i, T v) const&
    {
        tree t = tree_;
        return make(inserted(std::move(t), i, std::move(v)));
    }
    Self insert(std::size_t i, T v) && { return make(inserted(std::move(tree_), i, std::move(v))); }
    Self erase(std::size_t i) const&
    {
        check(i);
        return erase(i, i + 1);
    }
    Self erase(std::size_t i) &&
    {
        check(i);
        return std::move(*this).erase(i, i + 1);
    }
    // Erases [first, last).
    Self erase(std::size_t first, std::size_t last) const&
    {
        tree t = tree_;
        return make(erased(std::move(t), first, last));
    }
    Self erase(std::size_t first, std::size_t last) &&
    {
        return make(erased(std::move(tree_), first, last));
    }
    Self take(std::size_t n) const&
    {
        tree t = tree_;
        impl::take(t, n);
        return make(std::move(t));
    }
    Self take(std::size_t n) &&
    {
        impl::take(tree_, n);
        return make(std::move(tree_));
    }
    Self drop(std::size_t n) const&
    {
        tree t = tree_;
        impl::drop(t, n);
        return make(std::move(t));
    }
    Self drop(std::size_t n) &&
    {
        impl::drop(tree_, n);
        return make(std::move(tree_));
    }

    // Appends the contiguous range [first, last), which must not lie in this
    // sequence: the tail leaf fills up and whole leaves are built at once.
    Self append(const T* first, const T* last) const&
    {
        tree t = tree_;
        impl::append(t, first, static_cast<std::size_t>(last - first), true);
        return make(std::move(t));
    }
    Self append(const T* first, const T* last) &&
    {
        impl::append(tree_, first, static_cast<std::size_t>(last - first), false);
        return make(std::move(tree_));
    }

    // f(const T* first, const T* last) for each contiguous run of elements,
    // in order.
    template <class F> void for_each_chunk(F&& f) const { impl::for_each_leaf(tree_, f); }

    friend Self operator+(const Self& a, const Self& b)
    {
        tree t = a.tree_;
        impl::concat(t, b.tree_);
        return make(std::move(t));
    }

    friend bool operator==(const Self& a, const Self& b) { return impl::equal(a.tree_, b.tree_); }

    // A builder that owns its nodes; O(1) each way.
    sequence_transient<T, Self> transient() const& { return sequence_transient<T, Self>(tree_); }
    sequence_transient<T, Self> transient() &&
    {
        return sequence_transient<T, Self>(std::move(tree_));
    }

    // The same identity means the same value without comparing elements.
    std::pair<const void*, const void*> identity() const { return {tree_.root, tree_.tail}; }
    const tree& detail_tree() const { return tree_; }

protected:
    void adopt(const tree& t) { tree_ = t; }

private:
    friend class sequence_transient<T, Self>;

    template <class It> void build(It first, It last)
    {
        for (; first != last; ++first) {
            impl::push_back(tree_, T(*first), false);
        }
    }
    static tree inserted(tree t, std::size_t i, T&& v)
    {
        if (i > t.size) {
            sequence_out_of_range();
        }
        impl::insert(t, i, std::move(v), true);
        return t;
    }
    static tree erased(tree t, std::size_t first, std::size_t last)
    {
        last = std::min(last, t.size);
        if (first < last) {
            impl::erase(t, first, last);
        }
        return t;
    }
    static Self make(tree t)
    {
        Self s;
        static_cast<sequence&>(s).tree_ = std::move(t);
        return s;
    }
    void check(std::size_t i) const
    {
        if (i >= tree_.size) {
            sequence_out_of_range();
        }
    }

    tree tree_;
};

// A mutable sequence that owns its nodes: writes change them in place, with
// no copies of paths. persistent() hands out a value that shares the nodes,
// after which the transient's first write to each of them copies it, so a
// value never sees a later write.
template <class T, class Persistent> class sequence_transient
{
    using impl = rrb<T>;
    using tree = typename impl::tree;

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = typename impl::iterator;
    using const_iterator = iterator;

    sequence_transient() = default;

    std::size_t size() const { return tree_.size; }
    bool empty() const { return tree_.size == 0; }
    // Iterators and references are invalidated by the next write.
    iterator begin() const { return iterator(tree_, 0); }
    iterator end() const { return iterator(tree_, tree_.size); }
    const T& operator[](std::size_t i) const { return impl::get(tree_, i); }
    const T& at(std::size_t i) const
    {
        check(i);
        return impl::get(tree_, i);
    }
    const T& back() const { return impl::get(tree_, tree_.size - 1); }

    void push_back(T v) { impl::push_back(tree_, std::move(v), false); }
    // Appends the contiguous range [first, last), which must not lie in this
    // sequence.
    void append(const T* first, const T* last)
    {
        impl::append(tree_, first, static_cast<std::size_t>(last - first), false);
    }
    void set(std::size_t i, T v)
    {
        check(i);
        impl::assign(tree_, i, std::move(v));
    }
    template <class F> void update(std::size_t i, F f)
    {
        check(i);
        T next = f(impl::get(tree_, i));
        impl::assign(tree_, i, std::move(next));
    }
    void take(std::size_t n) { impl::take(tree_, n); }
    void drop(std::size_t n) { impl::drop(tree_, n); }

    Persistent persistent() const&
    {
        Persistent p;
        static_cast<sequence<T, Persistent>&>(p).tree_ = tree_;
        return p;
    }
    Persistent persistent() &&
    {
        Persistent p;
        static_cast<sequence<T, Persistent>&>(p).tree_ = std::move(tree_);
        return p;
    }

private:
    friend class sequence<T, Persistent>;
    explicit sequence_transient(const tree& t) : tree_(t) {}
    explicit sequence_transient(tree&& t) : tree_(std::move(t)) {}

    void check(std::size_t i) const
    {
        if (i >= tree_.size) {
            sequence_out_of_range();
        }
    }

    tree tree_;
};

} // namespace osr::persist::detail
