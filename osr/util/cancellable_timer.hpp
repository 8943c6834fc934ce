#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace osr::util {

// A steady timer whose callback never runs after cancel() (or destruction)
// has returned: the callback runs holding the handler's mutex, and cancel()
// takes the same mutex. A wait does not repeat by itself; the callback re-arms
// it with async_wait().
template <class Callback> class cancellable_timer
{
public:
    using clock = std::chrono::steady_clock;

    cancellable_timer(boost::asio::io_context& context, clock::duration interval, Callback callback)
        : timer_(context), interval_(interval),
          handler_(std::make_shared<handler>(std::move(callback)))
    {
    }

    cancellable_timer(const cancellable_timer&) = delete;
    cancellable_timer& operator=(const cancellable_timer&) = delete;

    ~cancellable_timer() { cancel(); }

    // Replaces a pending wait by one that expires an interval from now.
    void async_wait()
    {
        const auto now = clock::now();
        const auto expiry =
            interval_ > clock::time_point::max() - now ? clock::time_point::max() : now + interval_;
        timer_.expires_at(expiry); // cancels a pending wait
        timer_.async_wait([h = handler_](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            std::lock_guard lock(h->mutex);
            if (!h->cancelled) {
                h->callback();
            }
        });
    }

    void cancel()
    {
        std::lock_guard lock(handler_->mutex);
        handler_->cancelled = true;
        timer_.cancel();
    }

private:
    struct handler
    {
        explicit handler(Callback c) : callback(std::move(c)) {}
        std::mutex mutex;
        bool cancelled = false;
        Callback callback;
    };

    boost::asio::steady_timer timer_;
    clock::duration interval_;
    std::shared_ptr<handler> handler_;
};

} // namespace osr::util
