// Event loops: where a store runs its actions, and futures their continuations.
//
//   osr::store::store<action, model> s{model{}, update, osr::store::with_manual_event_loop{}};
//   ctx.loop().post([] { ... });   // serialised with the store's actions
//
// A loop takes closures as std::function or, without allocating for a small
// one, as a task ("osr/store/task.hpp"); a loop that keeps only the former
// gets each task wrapped into one.
//
// manual_event_loop runs a posted closure at once on the posting thread when
// it is idle, followed by everything posted meanwhile, in order; a closure
// posted while another runs (a dispatch from a watcher or an effect) is queued
// and run before the outer post returns. Posts from several threads are
// serialised: one thread drains at a time. When a closure throws, the loop
// becomes idle, the closures not yet run stay queued, and the exception leaves
// the outermost post. async() throws std::logic_error.
//
// A post that fails for want of memory where nobody can take it back (a
// future's completion, a store's turn) is owed: the loop keeps it and posts
// it again once it can, the manual loop after the closures of its next post.
//
// The loop over a Boost.Asio executor is in "osr/store/asio_event_loop.hpp".
#pragma once

#include "osr/store/task.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace osr::store {
namespace detail {

// A post that failed for want of memory and that its maker cannot make
// again: the loop it was for keeps it, and makes it once it can. While owed
// it holds what it is for alive (hold() to release()).
class owed_post
{
public:
    // The closure to post.
    virtual task again() noexcept = 0;
    // Holds what the post is for, as a loop begins to owe it; false when it
    // is gone already, and nothing is owed.
    virtual bool hold() noexcept = 0;
    // What hold() kept, for the caller to let go of (which may destroy
    // `this`) where it holds no lock a destructor might need.
    virtual std::shared_ptr<void> release() noexcept = 0;

protected:
    owed_post() = default;
    owed_post(const owed_post&) = delete;
    owed_post& operator=(const owed_post&) = delete;
    ~owed_post() = default;

private:
    friend class owed_posts;
    owed_post* next_owed_ = nullptr;
    bool owed_ = false;
};

// The posts a loop owes, oldest first, without allocating; its owner locks.
class owed_posts
{
public:
    owed_posts() = default;
    owed_posts(const owed_posts&) = delete;
    owed_posts& operator=(const owed_posts&) = delete;
    ~owed_posts() { clear(); }

    bool empty() const noexcept { return !first_; }
    std::size_t size() const noexcept { return size_; }

    // Owes `p` after the others, unless it is owed already or gone.
    void push_back(owed_post* p) noexcept;
    // The same, before the others: one whose post failed again.
    void push_front(owed_post* p) noexcept;
    // Takes the oldest, with what kept it (null when none is owed).
    owed_post* pop_front(std::shared_ptr<void>& kept) noexcept;
    void swap(owed_posts& other) noexcept;
    // Lets go of all of them.
    void clear() noexcept;

private:
    owed_post* first_ = nullptr;
    owed_post* last_ = nullptr;
    std::size_t size_ = 0;
};

class event_loop_iface : public std::enable_shared_from_this<event_loop_iface>
{
public:
    virtual ~event_loop_iface() = default;
    // Runs `fn` on the loop, after everything posted before it.
    virtual void post(std::function<void()> fn) = 0;
    // The same for a task; by default it travels inside a std::function.
    virtual void post(task fn);
    // Runs `fn` off the loop, where the loop supports it.
    virtual void async(std::function<void()> fn) = 0;

    // Keeps a post that failed for want of memory, to make it again. By
    // default post_owed() makes it; a loop may keep its own and make them
    // where it next runs.
    virtual void owe(owed_post* p) noexcept;
    // Makes each post owe() kept by default, once; one that fails again
    // stays owed, with those after it.
    void post_owed() noexcept;
    bool owes() const noexcept { return owes_.load(std::memory_order_acquire); }

private:
    std::mutex owed_mutex_;
    owed_posts owed_;
    std::atomic<bool> owes_{false};
};

} // namespace detail

using detail::event_loop_iface;

class manual_event_loop final : public event_loop_iface
{
public:
    manual_event_loop() = default;
    manual_event_loop(const manual_event_loop&) = delete;
    manual_event_loop& operator=(const manual_event_loop&) = delete;

    void post(std::function<void()> fn) override;
    void post(task fn) override;
    void async(std::function<void()> fn) override;

private:
    std::mutex mutex_;
    std::deque<task> queue_;
    bool running_ = false;
};

// Loop maker for a store: each store gets a loop of its own.
struct with_manual_event_loop
{
    std::shared_ptr<event_loop_iface> make_loop() const
    {
        return std::make_shared<manual_event_loop>();
    }
};

} // namespace osr::store
