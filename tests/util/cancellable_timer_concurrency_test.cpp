/*
 * Checks a timer that re-arms itself against cancel() from another thread, then that a pending
 * wait is dropped by destruction or by a second async_wait(). The first test runs its io_context
 * on a thread of its own; the second queues waits and then lets run() drain them on the test's
 * thread.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "osr/util/cancellable_timer.hpp"

namespace {

using namespace std::chrono_literals;
using timer = osr::util::cancellable_timer<std::function<void()>>;

TEST(cancellable_timer, rearmed_ticks_stop_for_good_at_cancel)
{
    boost::asio::io_context context;
    // Without the guard run() could return at once, since nothing is queued until the post below.
    auto guard = boost::asio::make_work_guard(context);
    std::thread io([&] { context.run(); });

    std::atomic<int> ticks = 0;
    std::atomic<bool> after_cancel = false;
    // The callback re-arms the very timer it is built into, so it goes through a pointer, set
    // before the first wait is posted.
    timer* self = nullptr;
    timer t(context, 1ms, [&] {
        ++ticks;
        EXPECT_FALSE(after_cancel.load());
        self->async_wait(); // re-armed from the callback, on the I/O thread
    });
    self = &t;
    boost::asio::post(context, [&] { t.async_wait(); });
    while (ticks < 5) {
        std::this_thread::sleep_for(1ms);
    }
    t.cancel(); // a running callback finishes first
    after_cancel = true;
    const int at_cancel = ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks, at_cancel);

    guard.reset();
    context.stop();
    io.join();
}

TEST(cancellable_timer, destruction_cancels_a_pending_wait_and_huge_intervals_saturate)
{
    boost::asio::io_context context;
    bool called = false;
    {
        osr::util::cancellable_timer t(context, std::chrono::steady_clock::duration::max(),
                                       [&] { called = true; });
        t.async_wait();
    }
    context.run(); // the cancelled wait completes with an error: nothing is called
    EXPECT_FALSE(called);

    // The run() above ended for lack of work and left the context stopped; without restart() the
    // next run() would return at once.
    context.restart();
    int n = 0;
    osr::util::cancellable_timer t(context, 0ms, [&] { ++n; });
    t.async_wait();
    t.async_wait(); // replaces the first wait
    context.run();
    EXPECT_EQ(n, 1);
}

} // namespace
