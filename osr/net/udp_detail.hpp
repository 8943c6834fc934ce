// What the UDP client and server share inside the library (not for callers).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/system/error_code.hpp>

#include "osr/net/log_exception.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace osr::net::detail {

// Counts a coroutine as running from its start until its state is
// destroyed, however it ended, so an owner can wait for zero.
class count_guard
{
public:
    count_guard(std::mutex& mutex, std::condition_variable& zero, std::uint64_t& count)
        : mutex_(&mutex), zero_(&zero), count_(&count)
    {
        std::lock_guard lock(mutex);
        ++count;
    }
    count_guard(count_guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), zero_(other.zero_), count_(other.count_)
    {
    }
    count_guard(const count_guard&) = delete;
    count_guard& operator=(const count_guard&) = delete;
    count_guard& operator=(count_guard&&) = delete;
    ~count_guard()
    {
        if (mutex_ == nullptr) {
            return;
        }
        // Notified under the lock: the waiter may free the condition variable
        // as soon as it sees zero.
        std::lock_guard lock(*mutex_);
        if (--*count_ == 0) {
            zero_->notify_all();
        }
    }

private:
    std::mutex* mutex_;
    std::condition_variable* zero_;
    std::uint64_t* count_;
};

// Starts an asynchronous socket operation from a coroutine with the socket's
// mutex held, so that it never overlaps an owner's cancel() or close() on
// another thread. Returns the byte count; ec receives the error.
template <class Initiate>
std::size_t locked_async(std::mutex& mutex, const boost::asio::yield_context& yield,
                         boost::system::error_code& ec, Initiate initiate)
{
    auto token = yield[ec];
    return boost::asio::async_initiate<boost::asio::yield_context,
                                       void(boost::system::error_code, std::size_t)>(
        [&mutex, &initiate](auto handler) {
            std::lock_guard lock(mutex);
            initiate(std::move(handler));
        },
        token);
}

} // namespace osr::net::detail
