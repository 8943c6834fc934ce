#pragma once

#include "osr/persist/box.hpp"
#include "osr/persist/spin_lock.hpp"

#include <mutex>
#include <utility>

namespace osr::persist {

// A box that threads replace atomically. The lock is held only to read or
// swap the pointer; values are built and released outside it.
template <class T> class atom
{
public:
    atom() = default;
    explicit atom(box<T> initial) : value_(std::move(initial)) {}
    atom(const atom&) = delete;
    atom& operator=(const atom&) = delete;

    box<T> load() const
    {
        std::lock_guard<spin_lock> guard(lock_);
        return value_;
    }
    void store(box<T> b) { exchange(std::move(b)); }
    box<T> exchange(box<T> b)
    {
        {
            std::lock_guard<spin_lock> guard(lock_);
            std::swap(value_, b);
        }
        return b;
    }

    // Applies f(const T&) -> T (or box<T>) to the current value and stores the
    // result unless another thread stored first, in which case f runs again
    // on the newer value. Returns the stored box.
    template <class F> box<T> update(F f)
    {
        for (;;) {
            box<T> old = load();
            box<T> next = f(old.get());
            std::lock_guard<spin_lock> guard(lock_);
            if (value_.identical(old)) {
                value_ = next;
                return next;
            }
        }
    }

private:
    mutable spin_lock lock_;
    box<T> value_;
};

} // namespace osr::persist
