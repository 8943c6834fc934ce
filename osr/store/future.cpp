#include "osr/store/future.hpp"

namespace osr::store {

namespace detail {

void future_state::post(std::function<void()> fn)
{
    if (loop_is_shared) {
        if (auto l = shared_loop.lock())
            l->post(std::move(fn));
    } else {
        loop->post(std::move(fn));
    }
}

void future_state::on_complete(std::function<void()> fn)
{
    {
        std::lock_guard lock{mutex};
        if (!done) {
            continuations.push_back(std::move(fn));
            return;
        }
    }
    post(std::move(fn));
}

void future_state::complete()
{
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock{mutex};
        if (done)
            return;
        done = true;
        ready.swap(continuations);
    }
    for (auto& fn : ready)
        post(std::move(fn));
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
        state_->complete();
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
        state_->continuations.clear();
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
