// The playback status that the remote control sends, how it is computed from
// the player's readers, and the slot through which it passes from the store's
// thread to the status timer on an I/O thread.
#pragma once

#include "osr/osc_api/records.hpp"
#include "osr/util/spin_lock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace osr::model {
struct arrangement;
struct timeline_state;
} // namespace osr::model

namespace osr::osc_api {

using status = osc_api_spec::osr::v1::status;

// The current item is the index given while playing, when that item holds
// the position; else (stopped, paused, or an index that lags the position)
// the first item that has not ended by the position. The next item follows
// it. Missing items give zero times, nil identifiers and empty names. With a
// sample rate, positions and bounds compare by their frames, as the player
// compares them; without one (0), by their seconds.
status make_status(bool playing, std::chrono::duration<double> position, unsigned long index,
                   const model::arrangement& arrangement, const model::timeline_state& timeline,
                   double rate = 0.0);

// An immutable status shared by reference between threads: the count is
// atomic, the value never changes once made.
class status_ptr
{
public:
    status_ptr() = default;
    // A new node holding a copy.
    static status_ptr make(const status& s);

    status_ptr(const status_ptr& other) noexcept : node_(other.node_) { add_ref(); }
    status_ptr(status_ptr&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    status_ptr& operator=(status_ptr other) noexcept
    {
        std::swap(node_, other.node_);
        return *this;
    }
    ~status_ptr() { release(); }

    const status& operator*() const noexcept { return node_->value; }
    const status* operator->() const noexcept { return &node_->value; }
    explicit operator bool() const noexcept { return node_ != nullptr; }
    friend bool operator==(const status_ptr& a, const status_ptr& b) noexcept
    {
        return a.node_ == b.node_;
    }

private:
    struct node
    {
        std::atomic<std::uint32_t> refs{1};
        const status value;
    };

    explicit status_ptr(node* n) noexcept : node_(n) {}
    void add_ref() const noexcept
    {
        if (node_) {
            node_->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() noexcept;

    node* node_ = nullptr;
};

// The latest status. The lock is held only to swap or copy the pointer:
// nothing is allocated, copied or compared under it.
class status_slot
{
public:
    explicit status_slot(status_ptr initial) : current_(std::move(initial)) {}

    // Allocates the node before taking the lock; the old node is released
    // after it.
    void store(const status& s);
    status_ptr load() const;

private:
    mutable util::spin_lock lock_;
    status_ptr current_;
};

// One tick's decision: the slot's status when it differs from the last sent
// one (which it then becomes), else nothing. An unchanged slot costs a lock,
// a reference and at most one comparison, and allocates nothing.
status_ptr take_changed(const status_slot& slot, status_ptr& last_sent);

} // namespace osr::osc_api
