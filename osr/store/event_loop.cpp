#include "osr/store/event_loop.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace osr::store {

namespace detail {

void event_loop_iface::post(task fn)
{
    post(std::function<void()>{[t = std::make_shared<task>(std::move(fn))] { (*t)(); }});
}

void owed_posts::push_back(std::shared_ptr<owed_post> p) noexcept
{
    if (!p || p->owed_)
        return;
    p->owed_ = true;
    owed_post* raw = p.get();
    if (last_)
        last_->next_owed_ = std::move(p);
    else
        first_ = std::move(p);
    last_ = raw;
}

void owed_posts::push_front(std::shared_ptr<owed_post> p) noexcept
{
    if (!p || p->owed_)
        return;
    p->owed_ = true;
    if (!last_)
        last_ = p.get();
    p->next_owed_ = std::move(first_);
    first_ = std::move(p);
}

std::shared_ptr<owed_post> owed_posts::pop_front() noexcept
{
    auto p = std::move(first_);
    if (p) {
        first_ = std::move(p->next_owed_);
        if (!first_)
            last_ = nullptr;
        p->owed_ = false;
    }
    return p;
}

void owed_posts::append(owed_posts&& later) noexcept
{
    if (later.empty())
        return;
    if (last_)
        last_->next_owed_ = std::move(later.first_);
    else
        first_ = std::move(later.first_);
    last_ = std::exchange(later.last_, nullptr);
}

void owed_posts::clear() noexcept
{
    // One at a time: a long chain would go recursively.
    while (pop_front()) {
    }
}

void owed_posts::swap(owed_posts& other) noexcept
{
    first_.swap(other.first_);
    std::swap(last_, other.last_);
}

void event_loop_iface::owe(std::shared_ptr<owed_post> p) noexcept
{
    std::lock_guard lock{owed_mutex_};
    owed_.push_back(std::move(p));
    owes_.store(true, std::memory_order_release);
}

void event_loop_iface::post_owed() noexcept
{
    if (!owes())
        return;
    owed_posts taken;
    {
        std::lock_guard lock{owed_mutex_};
        taken.swap(owed_);
        owes_.store(false, std::memory_order_relaxed);
    }
    while (auto p = taken.pop_front()) {
        try {
            post(p->again(p));
        } catch (...) {
            // Still owed, ahead of those owed meanwhile.
            taken.push_front(std::move(p));
            std::lock_guard lock{owed_mutex_};
            taken.append(std::move(owed_));
            owed_ = std::move(taken);
            owes_.store(true, std::memory_order_release);
            return;
        }
    }
}

} // namespace detail

void manual_event_loop::post(std::function<void()> fn)
{
    post(task{std::move(fn)});
}

void manual_event_loop::post(task fn)
{
    std::unique_lock lock{mutex_};
    queue_.push_back(std::move(fn));
    if (running_)
        return;
    running_ = true;
    // What the loop owes is posted once, after the queue: a post that
    // failed for want of memory gets one more try a post.
    bool owed_posted = false;
    for (;;) {
        while (!queue_.empty()) {
            std::exception_ptr error;
            {
                auto next = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                try {
                    next();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            lock.lock();
            if (error) {
                running_ = false;
                std::rethrow_exception(error);
            }
        }
        if (owed_posted || !owes())
            break;
        owed_posted = true;
        lock.unlock();
        post_owed();
        lock.lock();
    }
    running_ = false;
}

void manual_event_loop::async(std::function<void()>)
{
    throw std::logic_error{"manual_event_loop does not support async()"};
}

} // namespace osr::store
