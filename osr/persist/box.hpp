#pragma once

#include "osr/persist/detail/heap.hpp"
#include "osr/persist/detail/refcount.hpp"

#include <atomic>
#include <new>
#include <utility>

namespace osr::persist {

// A shared immutable value: copying a box copies a reference.
template <class T> class box
{
    struct holder : detail::refcounted
    {
        template <class... A> explicit holder(A&&... a) : value(std::forward<A>(a)...) {}
        T value;
    };

public:
    using value_type = T;

    // Default boxes share one value per type.
    box() : h_(ptr::share(empty_holder())) {}
    box(T value) : h_(make(std::move(value))) {}
    box(const box&) = default;
    box& operator=(const box&) = default;
    // A moved-from box holds the default value again.
    box(box&& o) noexcept : h_(ptr::share(empty_holder())) { h_.swap(o.h_); }
    box& operator=(box&& o) noexcept
    {
        h_.swap(o.h_);
        return *this;
    }

    const T& get() const { return h_.get()->value; }
    operator const T&() const { return h_.get()->value; }
    const T& operator*() const { return h_.get()->value; }
    const T* operator->() const { return &h_.get()->value; }

    // f(const T&) -> T
    template <class F> box update(F f) const { return box(f(h_.get()->value)); }

    // The value, for changing in place, when no other box shares it; else
    // null. A default box always shares.
    T* exclusive() noexcept
    {
        const holder* h = h_.get();
        return h->refs.load(std::memory_order_acquire) == 1 ? &const_cast<holder*>(h)->value
                                                            : nullptr;
    }

    // Both boxes hold the very same value object.
    bool identical(const box& o) const { return h_.get() == o.h_.get(); }
    const void* identity() const { return h_.get(); }

    friend bool operator==(const box& a, const box& b)
    {
        return a.identical(b) || a.get() == b.get();
    }

private:
    struct releaser
    {
        void operator()(const holder* h) const noexcept
        {
            if (h->release()) {
                h->~holder();
                detail::heap_deallocate(const_cast<holder*>(h), sizeof(holder));
            }
        }
    };
    using ptr = detail::node_ptr<holder, releaser>;

    static ptr make(T&& value)
    {
        void* mem = detail::heap_allocate(sizeof(holder));
        try {
            return ptr(new (mem) holder(std::move(value)));
        } catch (...) {
            detail::heap_deallocate(mem, sizeof(holder));
            throw;
        }
    }
    // Never released: it outlives every box, also those in static objects.
    static const holder* empty_holder()
    {
        static const holder* const h = new holder();
        return h;
    }

    ptr h_;
};

} // namespace osr::persist
