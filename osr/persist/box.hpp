#pragma once

#include "osr/persist/detail/heap.hpp"
#include "osr/persist/detail/refcount.hpp"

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
    box() : h_(empty_holder()) { h_->retain(); }
    box(T value) : h_(make(std::move(value))) {}
    box(const box& o) noexcept : h_(o.h_) { h_->retain(); }
    box(box&& o) noexcept : h_(o.h_)
    {
        o.h_ = empty_holder();
        o.h_->retain();
    }
    box& operator=(const box& o) noexcept
    {
        box copy(o);
        std::swap(h_, copy.h_);
        return *this;
    }
    box& operator=(box&& o) noexcept
    {
        std::swap(h_, o.h_);
        return *this;
    }
    ~box() { release(h_); }

    const T& get() const { return h_->value; }
    operator const T&() const { return h_->value; }
    const T& operator*() const { return h_->value; }
    const T* operator->() const { return &h_->value; }

    // f(const T&) -> T
    template <class F> box update(F f) const { return box(f(h_->value)); }

    // Both boxes hold the very same value object.
    bool identical(const box& o) const { return h_ == o.h_; }
    const void* identity() const { return h_; }

    friend bool operator==(const box& a, const box& b)
    {
        return a.h_ == b.h_ || a.h_->value == b.h_->value;
    }

private:
    static const holder* make(T&& value)
    {
        void* mem = detail::heap_allocate(sizeof(holder));
        try {
            return new (mem) holder(std::move(value));
        } catch (...) {
            detail::heap_deallocate(mem, sizeof(holder));
            throw;
        }
    }
    static void release(const holder* h) noexcept
    {
        if (h->release()) {
            h->~holder();
            detail::heap_deallocate(const_cast<holder*>(h), sizeof(holder));
        }
    }
    // Never released: it outlives every box, also those in static objects.
    static const holder* empty_holder()
    {
        static const holder* const h = new holder();
        return h;
    }

    const holder* h_;
};

} // namespace osr::persist
