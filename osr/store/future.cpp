#include "osr/store/future.hpp"

#include <cstddef>
#include <cstdint>

namespace osr::store {

namespace detail {

// With its shared count (make_shared puts both in one block of 16 bytes
// more) a state stays within glibc's fastbin chunks of up to 128 bytes with
// the chunk's own 8, which a thread frees without the arena lock of the
// thread that allocated them: a store's loop frees the states its posters
// made.
static_assert(sizeof(future_state) + 16 <= 120,
              "a future's state has outgrown the chunks freed without a lock");

void future_state::post(std::function<void()> fn)
{
    if (loop_is_shared) {
        if (auto l = shared_loop.lock())
            l->post(std::move(fn));
    } else {
        loop->post(std::move(fn));
    }
}

void future_state::post(task fn)
{
    if (loop_is_shared) {
        if (auto l = shared_loop.lock())
            l->post(std::move(fn));
    } else {
        loop->post(std::move(fn));
    }
}

void future_state::on_complete(const std::shared_ptr<future_state>& s, std::function<void()> fn)
{
    {
        std::lock_guard lock{s->mutex};
        if (!s->done) {
            if (!s->waiting)
                s->waiting = std::make_unique<continuations>(s);
            s->waiting->fns.push_back(std::move(fn));
            return;
        }
    }
    s->post(std::move(fn));
}

void future_state::complete(const std::shared_ptr<future_state>& s)
{
    {
        std::lock_guard lock{s->mutex};
        if (s->done)
            return;
        s->done = true;
        if (!s->waiting || s->waiting->fns.empty())
            return;
    }
    post_run(s);
}

void future_state::post_run(const std::shared_ptr<future_state>& s)
{
    std::uint8_t begun = 0;
    {
        std::lock_guard lock{s->mutex};
        begun = s->runs;
    }
    try {
        s->post(task{[s] { run(s); }});
    } catch (...) {
        // The loop began it within the post, and what it ran threw: that
        // leaves as any closure's exception.
        {
            std::lock_guard lock{s->mutex};
            if (s->runs != begun)
                throw;
        }
        // Nothing was posted: the loop owes it. A loop gone drops the
        // continuations, as its post does.
        if (!s->loop_is_shared)
            s->loop->owe(s->waiting.get());
        else if (auto l = s->shared_loop.lock())
            l->owe(s->waiting.get());
    }
}

void future_state::run(const std::shared_ptr<future_state>& s)
{
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock{s->mutex};
        ++s->runs;
        if (s->waiting)
            ready.swap(s->waiting->fns);
    }
    for (std::size_t i = 0; i < ready.size(); ++i) {
        try {
            ready[i]();
        } catch (...) {
            // The rest run in a closure of their own, after the exception
            // has left the loop.
            ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            if (!ready.empty()) {
                {
                    std::lock_guard lock{s->mutex};
                    s->waiting->fns.swap(ready);
                }
                try {
                    post_run(s);
                } catch (...) {
                    // Only the first exception leaves.
                }
            }
            throw;
        }
    }
}

task continuations::again() noexcept
{
    return task{[s = state.lock()] {
        if (s)
            future_state::run(s);
    }};
}

bool continuations::hold() noexcept
{
    held = state.lock();
    return held != nullptr;
}

std::shared_ptr<void> continuations::release() noexcept
{
    return std::move(held);
}

namespace {

std::shared_ptr<future_state> make_state(event_loop_iface& loop)
{
    auto s = std::make_shared<future_state>();
    s->shared_loop = loop.weak_from_this();
    s->loop_is_shared = !s->shared_loop.expired();
    s->loop = &loop;
    return s;
}

} // namespace

} // namespace detail

std::pair<promise, future> promise::with_loop(event_loop_iface& loop)
{
    auto s = detail::make_state(loop);
    return {promise{s}, future{s}};
}

void promise::operator()() const
{
    if (state_)
        detail::future_state::complete(state_);
}

namespace detail {

std::pair<promise, future> reusable_promise::next(event_loop_iface& loop)
{
    // A count of one is this owner alone: no other thread holds a handle it
    // could copy, and the last one to let go completed or dropped it under the
    // state's lock, which orders what it wrote before the reset.
    if (state_ && state_.use_count() == 1) {
        std::lock_guard lock{state_->mutex};
        state_->done = false;
        if (state_->waiting)
            state_->waiting->fns.clear();
    } else {
        state_ = make_state(loop);
    }
    return {promise{state_}, future{state_}};
}

} // namespace detail

std::pair<promise, future> future::make_next() const
{
    auto s = std::make_shared<detail::future_state>();
    s->shared_loop = state_->shared_loop;
    s->loop_is_shared = state_->loop_is_shared;
    s->loop = state_->loop;
    return {promise{s}, future{s}};
}

} // namespace osr::store
