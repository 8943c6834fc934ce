#include "osr/store/event_loop.hpp"

#include <exception>
#include <memory>
#include <stdexcept>

namespace osr::store {

namespace detail {

void event_loop_iface::post(task fn)
{
    post(std::function<void()>{[t = std::make_shared<task>(std::move(fn))] { (*t)(); }});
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
    running_ = false;
}

void manual_event_loop::async(std::function<void()>)
{
    throw std::logic_error{"manual_event_loop does not support async()"};
}

} // namespace osr::store
