#pragma once

#include "osr/persist/detail/rope.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace osr::persist::detail {

// The operations vector and flex_vector share; Self is the derived type that
// every modifier returns.
template <class T, class Self> class sequence
{
    using impl = rope<T>;
    using ref = typename impl::ref;

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;
    using iterator = typename impl::iterator;
    using const_iterator = iterator;

    sequence() = default;
    sequence(std::initializer_list<T> values) : root_(impl::build(values.begin(), values.end())) {}
    template <std::input_iterator It> sequence(It first, It last) : root_(impl::build(first, last))
    {
    }
    std::size_t size() const { return impl::size(root_.get()); }
    bool empty() const { return !root_; }

    iterator begin() const { return iterator(root_.get(), 0); }
    iterator end() const { return iterator(root_.get(), size()); }

    const T& operator[](std::size_t i) const { return impl::get(root_.get(), i); }
    const T& at(std::size_t i) const
    {
        if (i >= size()) {
            throw std::out_of_range("out of range");
        }
        return impl::get(root_.get(), i);
    }
    const T& front() const { return impl::get(root_.get(), 0); }
    const T& back() const { return impl::get(root_.get(), size() - 1); }

    Self push_back(T v) const { return make(impl::insert(root_.get(), size(), std::move(v))); }
    Self push_front(T v) const { return make(impl::insert(root_.get(), 0, std::move(v))); }

    Self set(std::size_t i, T v) const
    {
        check(i);
        return make(impl::modify(root_.get(), i, [&](const T&) -> T&& { return std::move(v); }));
    }
    template <class F> Self update(std::size_t i, F f) const
    {
        check(i);
        return make(impl::modify(root_.get(), i, [&](const T& old) -> T { return f(old); }));
    }

    // Inserts before position i (i == size() appends).
    Self insert(std::size_t i, T v) const
    {
        if (i > size()) {
            throw std::out_of_range("out of range");
        }
        return make(impl::insert(root_.get(), i, std::move(v)));
    }
    Self erase(std::size_t i) const
    {
        check(i);
        return make(impl::erase(root_.get(), i));
    }
    // Erases [first, last).
    Self erase(std::size_t first, std::size_t last) const
    {
        last = std::min(last, size());
        if (first >= last) {
            return self();
        }
        ref head = impl::take(root_.get(), first);
        return make(impl::join(std::move(head), impl::drop(root_.get(), last)));
    }
    Self take(std::size_t n) const { return make(impl::take(root_.get(), n)); }
    Self drop(std::size_t n) const { return make(impl::drop(root_.get(), n)); }

    friend Self operator+(const Self& a, const Self& b)
    {
        return make(impl::join(ref::share(a.root()), ref::share(b.root())));
    }

    friend bool operator==(const Self& a, const Self& b)
    {
        return a.size() == b.size() && (a.empty() || impl::equal(a.root(), b.root()));
    }

    // The same identity means the same value without comparing elements.
    const void* identity() const { return root_.get(); }
    const rope_node* root() const { return root_.get(); }

protected:
    void adopt(const rope_node* root) { root_ = ref::share(root); }

private:
    static Self make(ref r)
    {
        Self s;
        static_cast<sequence&>(s).root_ = std::move(r);
        return s;
    }
    Self self() const { return static_cast<const Self&>(*this); }
    void check(std::size_t i) const
    {
        if (i >= size()) {
            throw std::out_of_range("out of range");
        }
    }

    ref root_;
};

} // namespace osr::persist::detail
