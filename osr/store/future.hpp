// Futures and promises whose continuations run on an event loop.
//
//   auto [p, f] = osr::store::promise::with_loop(ctx.loop());
//   workers.post([p] { ...; p(); });          // may complete from any thread
//   f.then([] { ... });                       // runs on the loop once p() was called
//   ctx.dispatch(a).then([] { return ctx2.dispatch(b); });   // a continuation may return a future
//
// A default-constructed future is empty and counts as complete: `then` on it
// runs the continuation at once, on the calling thread. On a future with a
// shared state the continuation is posted to the loop when the promise is
// completed (or at once, if it already was). Promises and futures are cheap
// shared handles; completing a promise again does nothing. When the loop is
// gone (its store destroyed), pending continuations are dropped.
// Continuations are kept in std::function, so they must be copyable.
// A future carries no error: when a continuation throws, the exception
// leaves the loop, the future `then` returned completes all the same, and
// the other continuations of the same future run after it. A completion
// whose continuations cannot be posted (an allocation failed) is owed to
// the loop, which posts them once it can (the asio loop waking for them if
// it is idle, the manual loop after its next post's closures): they run
// once memory returns, and completing the promise never throws for want of
// memory.
#pragma once

#include "osr/store/detail/prefetch.hpp"
#include "osr/store/event_loop.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::store {

class future;

namespace detail {

struct future_state;

// The continuations attached to a future before it completed, made with the
// first of them; it is also what the loop owes when the closure that runs
// them cannot be posted. Kept apart from the state, which every dispatch
// has and few give continuations: the state stays small, and one the loop's
// thread frees that a poster's thread allocated stays within the sizes the
// allocator frees there without taking the poster's arena lock.
struct continuations final : owed_post
{
    std::vector<std::function<void()>> fns;
    std::weak_ptr<future_state> state;
    // The state, while the loop owes its run.
    std::shared_ptr<future_state> held;

    explicit continuations(std::weak_ptr<future_state> s) : state{std::move(s)} {}
    task again() noexcept override;
    bool hold() noexcept override;
    std::shared_ptr<void> release() noexcept override;
};

struct future_state
{
    std::mutex mutex;
    bool done = false;
    bool loop_is_shared = false;
    // How many closures that run the continuations have begun (modulo 256;
    // one at a time is on its way).
    std::uint8_t runs = 0;
    // Attached before completion; a completion posts one closure that runs
    // them all.
    std::unique_ptr<continuations> waiting;
    std::weak_ptr<event_loop_iface> shared_loop;
    event_loop_iface* loop = nullptr; // used when the loop is not shared-owned

    void post(std::function<void()> fn);
    void post(task fn);
    static void on_complete(const std::shared_ptr<future_state>& s, std::function<void()> fn);
    static void complete(const std::shared_ptr<future_state>& s);

private:
    friend struct continuations;
    static void post_run(const std::shared_ptr<future_state>& s);
    static void run(const std::shared_ptr<future_state>& s);
};

template <class R> constexpr bool is_future = std::is_same_v<std::remove_cvref_t<R>, future>;

class reusable_promise;

} // namespace detail

class promise
{
public:
    // An unusable promise: calling it does nothing.
    promise() = default;

    static std::pair<promise, future> with_loop(event_loop_iface& loop);

    bool valid() const noexcept { return state_ != nullptr; }
    void operator()() const;

private:
    friend class future;
    friend class detail::reusable_promise;
    explicit promise(std::shared_ptr<detail::future_state> s) : state_{std::move(s)} {}
    std::shared_ptr<detail::future_state> state_;
};

class future
{
public:
    future() = default;

    // False for the empty (already complete) future.
    bool valid() const noexcept { return state_ != nullptr; }

    // `f` takes nothing and returns void or a future; the result completes
    // after `f` and, when it returns one, after the future it returned.
    template <class F> future then(F f) const
    {
        using R = std::invoke_result_t<F&>;
        static_assert(std::is_void_v<R> || detail::is_future<R>,
                      "a continuation returns void or a future");
        if (!state_) {
            if constexpr (detail::is_future<R>)
                return f();
            else {
                f();
                return {};
            }
        }
        auto next = make_next();
        detail::future_state::on_complete(state_, [f = std::move(f), p = next.first]() mutable {
            // One that throws completes the result all the same; the
            // exception leaves the loop.
            if constexpr (detail::is_future<R>) {
                future inner;
                try {
                    inner = f();
                } catch (...) {
                    p();
                    throw;
                }
                inner.then([p] { p(); });
            } else {
                try {
                    f();
                } catch (...) {
                    p();
                    throw;
                }
                p();
            }
        });
        return std::move(next.second);
    }

private:
    friend class promise;
    friend class detail::reusable_promise;
    explicit future(std::shared_ptr<detail::future_state> s) : state_{std::move(s)} {}
    std::pair<promise, future> make_next() const;

    std::shared_ptr<detail::future_state> state_;
};

namespace detail {

// Hands out one promise and its future at a time, for one loop, and reuses
// their shared state for the next pair once no handle of the last one is left:
// a producer that mostly drops the futures (the store's inbox slots) then
// allocates no state per pair. Not thread-safe itself: one owner calls next().
class reusable_promise
{
public:
    std::pair<promise, future> next(event_loop_iface& loop);

    // Asks for the lines of the state the next pair may reuse, its shared
    // count ahead of it included, before next() needs them.
    void prefetch() const noexcept
    {
        constexpr std::size_t count = 2 * sizeof(void*);
        if (state_)
            prefetch_for_write(
                reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(state_.get()) - count),
                sizeof(future_state) + count);
    }

private:
    std::shared_ptr<future_state> state_;
};

} // namespace detail

} // namespace osr::store
