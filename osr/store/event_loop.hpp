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
// The loop over a Boost.Asio executor is in "osr/store/asio_event_loop.hpp".
#pragma once

#include "osr/store/task.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace osr::store {
namespace detail {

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
