#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace osr::persist::detail {

// Reference count shared by every node type. Copies of a container may be
// released on any thread, so the count is atomic; the last release
// synchronises with every earlier one before the node is destroyed.
struct refcounted
{
    mutable std::atomic<std::uint32_t> refs{1};

    void retain() const noexcept { refs.fetch_add(1, std::memory_order_relaxed); }

    // True when this was the last reference.
    bool release() const noexcept
    {
        // acq_rel rather than release plus a fence: ThreadSanitizer does not
        // model stand-alone fences.
        return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
};

constexpr std::size_t align_up(std::size_t n, std::size_t a)
{
    return (n + a - 1) / a * a;
}

} // namespace osr::persist::detail
