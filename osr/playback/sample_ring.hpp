#pragma once

// A lock-free ring of samples for one producer and one consumer thread. The
// storage is allocated once, 64-byte aligned, and the two indices lie on
// cache lines of their own so that the threads do not share a line.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace osr::playback {

class alignas(64) sample_ring
{
public:
    // Holds up to `capacity` samples (one slot more is kept free). Throws
    // std::bad_alloc.
    explicit sample_ring(std::size_t capacity)
        : slots_{capacity + 1}, data_{static_cast<float*>(
                                    ::operator new[](slots_ * sizeof(float), std::align_val_t{64}))}
    {
    }
    sample_ring(const sample_ring&) = delete;
    sample_ring& operator=(const sample_ring&) = delete;

    std::size_t capacity() const noexcept { return slots_ - 1; }

    // Producer: free room.
    std::size_t write_available() const noexcept
    {
        const auto w = write_.load(std::memory_order_relaxed);
        const auto r = read_.load(std::memory_order_acquire);
        return capacity() - used(w, r);
    }
    // Consumer: samples held.
    std::size_t read_available() const noexcept
    {
        const auto w = write_.load(std::memory_order_acquire);
        const auto r = read_.load(std::memory_order_relaxed);
        return used(w, r);
    }

    // Producer: appends min(n, room) samples; returns how many.
    std::size_t push(const float* src, std::size_t n) noexcept
    {
        const auto w = write_.load(std::memory_order_relaxed);
        const auto r = read_.load(std::memory_order_acquire);
        n = std::min(n, capacity() - used(w, r));
        const auto first = std::min(n, slots_ - w);
        std::memcpy(data_.get() + w, src, first * sizeof(float));
        std::memcpy(data_.get(), src + first, (n - first) * sizeof(float));
        write_.store(wrap(w + n), std::memory_order_release);
        return n;
    }

    // Consumer: takes min(n, held) samples into dst (null: drops them);
    // returns how many.
    std::size_t pop(float* dst, std::size_t n) noexcept
    {
        const auto w = write_.load(std::memory_order_acquire);
        const auto r = read_.load(std::memory_order_relaxed);
        n = std::min(n, used(w, r));
        if (dst) {
            const auto first = std::min(n, slots_ - r);
            std::memcpy(dst, data_.get() + r, first * sizeof(float));
            std::memcpy(dst + first, data_.get(), (n - first) * sizeof(float));
        }
        read_.store(wrap(r + n), std::memory_order_release);
        return n;
    }

private:
    struct aligned_delete
    {
        void operator()(float* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };

    std::size_t used(std::size_t w, std::size_t r) const noexcept
    {
        return w >= r ? w - r : w + slots_ - r;
    }
    std::size_t wrap(std::size_t i) const noexcept { return i >= slots_ ? i - slots_ : i; }

    std::size_t slots_;
    std::unique_ptr<float, aligned_delete> data_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
    char pad_[64 - sizeof(std::atomic<std::size_t>)];
};

} // namespace osr::playback
