#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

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
        // A single reference is the caller's own: no other thread can change
        // the count, so the locked subtraction is not needed. acquire orders
        // the caller's destruction after the other threads' last releases.
        if (refs.load(std::memory_order_acquire) == 1) {
            return true;
        }
        // acq_rel rather than release plus a fence: ThreadSanitizer does not
        // model stand-alone fences.
        return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
};

// Owning handle on a reference-counted node; Release drops one reference
// (and destroys the node with the last one).
template <class Node, class Release> class node_ptr
{
public:
    node_ptr() = default;
    explicit node_ptr(const Node* adopted) noexcept : p_(adopted) {}
    static node_ptr share(const Node* p) noexcept
    {
        if (p) {
            p->retain();
        }
        return node_ptr(p);
    }
    node_ptr(const node_ptr& o) noexcept : p_(o.p_)
    {
        if (p_) {
            p_->retain();
        }
    }
    node_ptr(node_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    node_ptr& operator=(node_ptr o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~node_ptr()
    {
        if (p_) {
            Release{}(p_);
        }
    }

    const Node* get() const noexcept { return p_; }
    const Node* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    const Node* leak() noexcept { return std::exchange(p_, nullptr); }
    // The held pointer itself, for code that replaces the node in place.
    const Node*& slot() noexcept { return p_; }
    void swap(node_ptr& o) noexcept { std::swap(p_, o.p_); }

private:
    const Node* p_ = nullptr;
};

constexpr std::size_t align_up(std::size_t n, std::size_t a)
{
    return (n + a - 1) / a * a;
}

} // namespace osr::persist::detail
