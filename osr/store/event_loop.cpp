/*
 * Runs posted closures in order on whichever thread finds the loop idle, and keeps posts that
 * failed so they can be made again. Failed posts form an intrusive list linked through the posts
 * themselves, so owing one allocates nothing. The base loop guards that list with its own mutex
 * and mirrors whether it is non-empty in an atomic flag. The manual loop drains its queue first,
 * then has the owed posts made, which land in that same queue.
 */
#include "osr/store/event_loop.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace osr::store {

namespace detail {

void event_loop_iface::post(task fn)
{
    // std::function needs a copyable callable, so the task sits behind a shared_ptr that copies of
    // the closure share.
    post(std::function<void()>{[t = std::make_shared<task>(std::move(fn))] { (*t)(); }});
}

void owed_posts::push_back(owed_post* p) noexcept
{
    // The owed_ test comes first, so a post already in a list is neither linked nor held twice.
    if (p->owed_ || !p->hold())
        return;
    p->owed_ = true;
    p->next_owed_ = nullptr;
    if (last_)
        last_->next_owed_ = p;
    else
        first_ = p;
    last_ = p;
    ++size_;
}

void owed_posts::push_front(owed_post* p) noexcept
{
    if (p->owed_ || !p->hold())
        return;
    p->owed_ = true;
    p->next_owed_ = first_;
    first_ = p;
    if (!last_)
        last_ = p;
    ++size_;
}

owed_post* owed_posts::pop_front(std::shared_ptr<void>& kept) noexcept
{
    owed_post* p = first_;
    if (p) {
        first_ = p->next_owed_;
        if (!first_)
            last_ = nullptr;
        p->next_owed_ = nullptr;
        p->owed_ = false;
        --size_;
        // The reference goes to the caller, since dropping it here could destroy p before it is
        // returned.
        kept = p->release();
    }
    return p;
}

void owed_posts::swap(owed_posts& other) noexcept
{
    std::swap(first_, other.first_);
    std::swap(last_, other.last_);
    std::swap(size_, other.size_);
}

void owed_posts::clear() noexcept
{
    std::shared_ptr<void> kept;
    while (pop_front(kept))
        kept.reset();
}

void event_loop_iface::owe(owed_post* p) noexcept
{
    std::lock_guard lock{owed_mutex_};
    owed_.push_back(p);
    owes_.store(!owed_.empty(), std::memory_order_release);
}

void event_loop_iface::post_owed() noexcept
{
    if (!owes())
        return;
    // Those owed by now, once each: one owed again meanwhile waits.
    std::size_t left = 0;
    {
        std::lock_guard lock{owed_mutex_};
        // With two owed at the start, at most two are tried, even if one is owed again meanwhile.
        left = owed_.size();
    }
    for (; left > 0; --left) {
        std::shared_ptr<void> kept;
        owed_post* p = nullptr;
        {
            std::lock_guard lock{owed_mutex_};
            p = owed_.pop_front(kept);
            owes_.store(!owed_.empty(), std::memory_order_release);
        }
        if (!p)
            return;
        try {
            post(p->again());
        } catch (...) {
            // Still owed, ahead of those owed meanwhile; the rest wait too.
            std::lock_guard lock{owed_mutex_};
            owed_.push_front(p);
            owes_.store(!owed_.empty(), std::memory_order_release);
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
                // The inner scope destroys the closure while the mutex is free, as its destructor
                // may post to this loop.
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
                // Left true, this would make every later post queue its closure and return, with
                // no thread draining.
                running_ = false;
                std::rethrow_exception(error);
            }
        }
        if (owed_posted || !owes())
            break;
        owed_posted = true;
        lock.unlock();
        // running_ is still true, so these posts only queue, and the next round runs them.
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
