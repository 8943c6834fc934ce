#pragma once

#include "osr/persist/detail/heap.hpp"
#include "osr/persist/detail/refcount.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace osr::persist {

// An immutable contiguous array, shared by reference. Reading is a plain
// pointer access (for the audio thread); every modifier copies the storage,
// so it suits small lists and buffers that are built once.
template <class T> class array
{
    struct header : detail::refcounted
    {
        // Storage mapped on its own (grown in place), bytes(size) long.
        bool mapped = false;
        std::size_t size = 0;
    };

    static constexpr std::size_t offset() { return detail::align_up(sizeof(header), alignof(T)); }
    static constexpr std::size_t bytes(std::size_t n) { return offset() + n * sizeof(T); }
    static T* slots(header* h)
    {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(h) + offset());
    }

    // Builds storage for n elements; cleans up if an element throws.
    class builder
    {
    public:
        explicit builder(std::size_t n) : capacity_(n)
        {
            static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned elements");
            h_ = new (detail::heap_allocate(bytes(n))) header;
        }
        builder(const builder&) = delete;
        builder& operator=(const builder&) = delete;
        ~builder()
        {
            if (h_) {
                std::destroy_n(slots(h_), h_->size);
                h_->~header();
                detail::heap_deallocate(h_, bytes(capacity_));
            }
        }
        template <class... A> void emplace(A&&... a)
        {
            new (slots(h_) + h_->size) T(std::forward<A>(a)...);
            ++h_->size;
        }
        template <class It> void copy(It first, It last)
        {
            for (; first != last; ++first) {
                emplace(*first);
            }
        }
        const header* finish() { return std::exchange(h_, nullptr); }

    private:
        header* h_;
        std::size_t capacity_;
    };

    struct releaser
    {
        void operator()(const header* h) const noexcept
        {
            if (h->release()) {
                const std::size_t n = h->size;
                const bool mapped = h->mapped;
                std::destroy_n(slots(const_cast<header*>(h)), n);
                h->~header();
                if (mapped)
                    detail::unmap_storage(const_cast<header*>(h), bytes(n));
                else
                    detail::heap_deallocate(const_cast<header*>(h), bytes(n));
            }
        }
    };
    using ptr = detail::node_ptr<header, releaser>;

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;
    using iterator = const T*;
    using const_iterator = const T*;

    array() = default;
    array(std::initializer_list<T> values) : array(values.begin(), values.end()) {}
    template <std::input_iterator It> array(It first, It last)
    {
        using category = typename std::iterator_traits<It>::iterator_category;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, category>) {
            const auto n = static_cast<std::size_t>(std::distance(first, last));
            if (n != 0) {
                builder b(n);
                b.copy(first, last);
                h_ = ptr(b.finish());
            }
        } else {
            for (; first != last; ++first) {
                *this = push_back(*first);
            }
        }
    }
    array(std::size_t n, const T& value)
    {
        if (n != 0) {
            builder b(n);
            for (std::size_t i = 0; i < n; ++i) {
                b.emplace(value);
            }
            h_ = ptr(b.finish());
        }
    }
    const T* data() const { return h_ ? slots(const_cast<header*>(h_.get())) : nullptr; }
    std::size_t size() const { return h_ ? h_->size : 0; }
    bool empty() const { return size() == 0; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T& at(std::size_t i) const
    {
        if (i >= size()) {
            throw std::out_of_range("out of range");
        }
        return data()[i];
    }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[size() - 1]; }

    array push_back(T v) const
    {
        builder b(size() + 1);
        b.copy(begin(), end());
        b.emplace(std::move(v));
        return array(b.finish());
    }
    array set(std::size_t i, T v) const
    {
        check(i);
        builder b(size());
        b.copy(begin(), begin() + i);
        b.emplace(std::move(v));
        b.copy(begin() + i + 1, end());
        return array(b.finish());
    }
    // f(const T&) -> T
    template <class F> array update(std::size_t i, F f) const
    {
        check(i);
        builder b(size());
        b.copy(begin(), begin() + i);
        b.emplace(f(data()[i]));
        b.copy(begin() + i + 1, end());
        return array(b.finish());
    }
    array take(std::size_t n) const
    {
        n = std::min(n, size());
        if (n == size()) {
            return *this;
        }
        return array(begin(), begin() + n);
    }

    // Storage for up to n elements of a trivial type, written in place by
    // fill(T* first), which returns how many it wrote (at most n): large
    // buffers built once are neither zeroed first nor copied afterwards. A
    // shorter fill is copied into storage of its own size.
    template <class F> static array filled(std::size_t n, F fill)
    {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                      "filled storage is not constructed element by element");
        if (n == 0) {
            return array();
        }
        header* h = new (detail::heap_allocate(bytes(n))) header;
        const auto release = [&] {
            h->~header();
            detail::heap_deallocate(h, bytes(n));
        };
        std::size_t written = 0;
        try {
            written = std::min<std::size_t>(fill(slots(h)), n);
        } catch (...) {
            release();
            throw;
        }
        if (written == n) {
            h->size = n;
            return array(h);
        }
        array exact(slots(h), slots(h) + written);
        release();
        return exact;
    }

    // Storage of a trivial type written in place whose length is known only
    // once it has been written (a decoded stream of unknown length). Large
    // storage is mapped on its own and grows by moving its pages, never
    // holding old and new storage at once nor copying what was written;
    // finish() keeps the first `size` elements, in place.
    class growing
    {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                      "growing storage is not constructed element by element");

    public:
        explicit growing(std::size_t capacity) { reserve(capacity); }
        growing(const growing&) = delete;
        growing& operator=(const growing&) = delete;
        ~growing() { detail::unmap_storage(h_, bytes(capacity_)); }

        T* data() noexcept { return h_ ? slots(h_) : nullptr; }
        std::size_t capacity() const noexcept { return capacity_; }

        // Room for at least n elements, the ones written kept. Throws
        // std::bad_alloc, keeping the storage as it was.
        void reserve(std::size_t n)
        {
            if (n <= capacity_)
                return;
            if (n > (SIZE_MAX - offset()) / sizeof(T))
                throw std::bad_alloc{};
            if (h_) {
                h_ = static_cast<header*>(
                    detail::remap_storage(h_, bytes(capacity_), bytes(n)));
            } else {
                h_ = new (detail::map_storage(bytes(n))) header;
                h_->mapped = true;
            }
            capacity_ = n;
        }

        // The first `size` elements (at most the capacity). Small results
        // move to the containers' own heap, large ones keep their pages.
        array finish(std::size_t size) &&
        {
            size = std::min(size, capacity_);
            if (size == 0)
                return array();
            if (bytes(size) <= small_bytes) {
                array exact(slots(h_), slots(h_) + size);
                return exact;
            }
            h_ = static_cast<header*>(detail::remap_storage(h_, bytes(capacity_), bytes(size)));
            capacity_ = 0;
            h_->size = size;
            return array(std::exchange(h_, nullptr));
        }

    private:
        // Below this a result is copied: a mapping takes whole pages and one
        // of the process's limited count of mappings.
        static constexpr std::size_t small_bytes = std::size_t{64} << 10;

        header* h_ = nullptr;
        std::size_t capacity_ = 0;
    };

    const void* identity() const { return h_.get(); }

    friend bool operator==(const array& a, const array& b)
    {
        return a.h_.get() == b.h_.get() ||
               (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
    }

private:
    explicit array(const header* h) : h_(h) {}

    void check(std::size_t i) const
    {
        if (i >= size()) {
            throw std::out_of_range("out of range");
        }
    }
    ptr h_;
};

} // namespace osr::persist
