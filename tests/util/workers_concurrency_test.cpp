/*
 * Exercises a worker pool whose jobs carry an identifier and receive a cancellation token,
 * together with the token itself and a helper that runs an asio context on several threads. Most
 * cases follow one pattern: a gate holds jobs or threads in place, the test posts or cancels while
 * the state is known, then opens the gate and checks what the jobs saw. The fixture swaps in a
 * logger that writes to memory, so several tests also assert on exact log lines. Cancelling raises
 * a flag and removes nothing from the queue, so the tests count on cancelled jobs still running.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "osr/util/log.hpp"
#include "osr/util/thread_group.hpp"
#include "osr/util/workers.hpp"

namespace {

using osr::util::cancellation_token;
using osr::util::thread_pool_workers;
using osr::util::uuid_for;
using osr::util::work_tag;
using work_id = uuid_for<work_tag>;

// Waits for a condition that other threads make true; gives up after a long
// while so a broken pool fails instead of hanging.
template <class Pred> bool eventually(Pred pred)
{
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. Otherwise it is polled about once a millisecond for up to 30 seconds, on the
    // calling thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A gate that jobs wait on until the test opens it.
struct gate
{
    std::promise<void> opened;
    // Must stay below the promise, because members are initialised in declaration order. Jobs copy
    // this shared future, so several can wait on one gate and none refers to the gate object
    // itself.
    std::shared_future<void> wait_for = opened.get_future().share();
    // May be called once per gate; a second set_value on the same promise throws
    // std::future_error.
    void open() { opened.set_value(); }
};

// Captures the library logger's lines for the duration of a test.
class pool_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous_ = osr::util::logger();
        // Keeps the last 1000 messages; older ones are overwritten, so a test that logs more could
        // no longer find its early lines.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        // Level name, a space, then the message. The strings given to logged() therefore start
        // with "trace", "info" or "error".
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        // A new spdlog logger drops trace messages by default, and the tests on table entries look
        // for trace lines.
        logger->set_level(spdlog::level::trace);
        osr::util::set_logger(logger);
    }
    void TearDown() override { osr::util::set_logger(previous_); }

    std::vector<std::string> lines() const
    {
        auto all = sink_->last_formatted();
        for (auto& line : all) {
            // The sink returns each line with its end-of-line characters, either "\n" or "\r\n",
            // which would defeat the exact comparison in logged().
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return all;
    }
    // Matches a whole line, level included, not a substring.
    bool logged(const std::string& line) const
    {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    const work_id id{0x1111, 0x2222};
    const std::string id_text = osr::util::uuid_to_string(id);

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(pool_test, cancel_of_an_unknown_or_finished_identifier_changes_nothing)
{
    thread_pool_workers pool(2);
    pool.cancel(work_id{});
    pool.cancel(id);
    EXPECT_FALSE(pool.has_cancellable_work());
    std::atomic<int> ran = 0;
    // Adds 1 for a clear flag and 100 for a raised one, so the final 2 proves both that the two
    // jobs ran and that no earlier cancel reached them.
    pool.post(id, [&](cancellation_token t) { ran += t.is_cancelled() ? 100 : 1; });
    ASSERT_TRUE(eventually([&] { return !pool.has_cancellable_work(); }));
    pool.cancel(id); // its jobs have all finished
    pool.post(id, [&](cancellation_token t) { ran += t.is_cancelled() ? 100 : 1; });
    pool.join();
    EXPECT_EQ(ran, 2);
}

TEST_F(pool_test, job_cancelled_while_queued_still_runs_and_sees_the_flag)
{
    thread_pool_workers pool(1);
    gate g;
    pool.post([f = g.wait_for] { f.wait(); }); // holds the only thread
    std::promise<bool> seen;
    pool.post(id, [&](cancellation_token t) { seen.set_value(t.is_cancelled()); });
    pool.cancel(id); // the entry exists as soon as post returns
    // Until here the only thread is blocked, so the job is certain to be queued when cancel is
    // called.
    g.open();
    EXPECT_TRUE(seen.get_future().get());
}

TEST_F(pool_test, jobs_under_one_identifier_share_one_flag_and_one_entry)
{
    thread_pool_workers pool(2);
    gate first_may_end, second_may_end;
    std::atomic<int> cancelled_seen = 0;
    std::atomic<int> started = 0;
    auto job = [&](std::shared_future<void> end) {
        return [&, end](cancellation_token t) {
            ++started;
            end.wait();
            cancelled_seen += t.is_cancelled() ? 1 : 0;
        };
    };
    pool.post(id, job(first_may_end.wait_for));
    pool.post(id, job(second_may_end.wait_for));
    // Both jobs already hold their tokens when cancel comes, so the flag they read later must be
    // shared with the pool and not a snapshot taken at the start.
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    pool.cancel(id);
    first_may_end.open();
    ASSERT_TRUE(eventually([&] { return logged("trace setting " + id_text + " to 1"); }));
    EXPECT_TRUE(pool.has_cancellable_work()); // the second job is still running
    second_may_end.open();
    ASSERT_TRUE(eventually([&] { return !pool.has_cancellable_work(); }));
    EXPECT_EQ(cancelled_seen, 2);
    // Checked without waiting, so the pool has to write this line before others can see the table
    // empty.
    EXPECT_TRUE(logged("trace erasing " + id_text));
}

TEST_F(pool_test, a_late_job_inherits_a_raised_flag_until_the_identifier_is_forgotten)
{
    // Two threads are needed: the first job blocks one until the gate opens, and the late job must
    // finish on the other before that.
    thread_pool_workers pool(2);
    gate g;
    std::promise<void> first_started;
    pool.post(id, [&, f = g.wait_for](cancellation_token) {
        first_started.set_value();
        f.wait();
    });
    first_started.get_future().wait();
    pool.cancel(id);
    std::promise<bool> late;
    pool.post(id, [&](cancellation_token t) { late.set_value(t.is_cancelled()); });
    EXPECT_TRUE(late.get_future().get());
    g.open();
    // A post made before the entry is gone would join it and inherit the raised flag, as the late
    // job did.
    ASSERT_TRUE(eventually([&] { return !pool.has_cancellable_work(); }));
    std::promise<bool> fresh;
    pool.post(id, [&](cancellation_token t) { fresh.set_value(t.is_cancelled()); });
    EXPECT_FALSE(fresh.get_future().get());
}

TEST_F(pool_test, has_cancellable_work_covers_jobs_but_not_plain_tasks)
{
    thread_pool_workers pool(2);
    gate g;
    pool.post([f = g.wait_for] { f.wait(); });
    EXPECT_FALSE(pool.has_cancellable_work());
    gate job_gate;
    pool.post(id, [f = job_gate.wait_for](cancellation_token) { f.wait(); });
    // Holds whether the job is still queued or already running, since it cannot finish before its
    // gate opens.
    EXPECT_TRUE(pool.has_cancellable_work());
    job_gate.open();
    g.open();
    ASSERT_TRUE(eventually([&] { return !pool.has_cancellable_work(); }));
}

TEST_F(pool_test, cancel_all_reaches_pending_jobs_only)
{
    thread_pool_workers pool(1);
    gate g;
    pool.post([f = g.wait_for] { f.wait(); });
    std::promise<bool> a, b, later;
    pool.post(work_id{1, 1}, [&](cancellation_token t) { a.set_value(t.is_cancelled()); });
    pool.post(work_id{2, 2}, [&](cancellation_token t) { b.set_value(t.is_cancelled()); });
    pool.cancel_all();
    // Posted after cancel_all under an identifier not used before, so it must start with a clear
    // flag although the other two are still queued.
    pool.post(work_id{3, 3}, [&](cancellation_token t) { later.set_value(t.is_cancelled()); });
    g.open();
    EXPECT_TRUE(a.get_future().get());
    EXPECT_TRUE(b.get_future().get());
    EXPECT_FALSE(later.get_future().get());
}

TEST_F(pool_test, destruction_runs_queued_work_to_the_end)
{
    std::atomic<int> done = 0;
    {
        // The pool lives in an inner block so that its destructor runs before the count is read,
        // while the counter outlives it. The gate has to be opened first, or the destructor would
        // wait on the blocked task. 50 rounds of one task and one job give 100.
        thread_pool_workers pool(1);
        gate g;
        pool.post([f = g.wait_for] { f.wait(); });
        for (int i = 0; i < 50; ++i) {
            pool.post([&] { ++done; });
            pool.post(work_id{7, 7}, [&](cancellation_token) { ++done; });
        }
        g.open();
    }
    EXPECT_EQ(done, 100);
}

TEST_F(pool_test, work_posted_by_work_runs_before_join_returns_and_never_inline)
{
    thread_pool_workers pool(1);
    std::atomic<int> order = 0;
    std::atomic<int> inner_saw = -1;
    pool.post([&] {
        // Run inline, this would store 0; never run, it would leave -1. Only a run after the outer
        // task has returned gives 1.
        pool.post([&] { inner_saw = order.load(); });
        order = 1; // the inner task cannot have run yet: one thread, not inline
    });
    pool.join();
    EXPECT_EQ(inner_saw, 1);
}

// A job that throws or is empty must neither end the process nor stay in
// the table for ever.
TEST_F(pool_test, throwing_and_empty_jobs_are_logged_and_release_their_entry)
{
    thread_pool_workers pool(2);
    pool.post(id, [](cancellation_token) { throw std::runtime_error("disk on fire"); });
    pool.post(work_id{5, 5}, std::function<void(cancellation_token)>{});
    pool.post(work_id{6, 6}, [](cancellation_token) { throw 42; });
    // The job cancels its own token and then throws through throw_if_cancelled. Such an exit is
    // expected to be logged as info, not as an error.
    pool.post(work_id{8, 8}, [](cancellation_token t) {
        t.cancel();
        osr::util::throw_if_cancelled(t);
    });
    pool.post([] { throw std::runtime_error("task failed"); });
    pool.post(std::function<void()>{});
    ASSERT_TRUE(eventually([&] { return !pool.has_cancellable_work(); }));
    // The pool still works afterwards.
    std::promise<void> alive;
    // Had the exceptions above ended the pool's threads, this task would never run and the get
    // below would block.
    pool.post([&] { alive.set_value(); });
    alive.get_future().get();
    // Plain tasks do not count as cancellable work, so the wait above does not cover them; join
    // makes sure their log lines exist before the checks.
    pool.join();
    EXPECT_TRUE(logged("error uncaught exception in job " + id_text + ": disk on fire"));
    EXPECT_TRUE(logged("error empty job " + osr::util::uuid_to_string(work_id{5, 5}) +
                       " posted to the worker pool"));
    EXPECT_TRUE(
        logged("error uncaught exception in job " + osr::util::uuid_to_string(work_id{6, 6})));
    EXPECT_TRUE(logged("info job " + osr::util::uuid_to_string(work_id{8, 8}) +
                       " cancelled: job has been cancelled"));
    EXPECT_TRUE(logged("error uncaught exception in worker task: task failed"));
    EXPECT_TRUE(logged("error empty task posted to the worker pool"));
}

// Posts, finishes and cancels from many threads at once: no update of the
// table may be lost, so every job runs once and the table ends empty.
TEST_F(pool_test, concurrent_posts_and_cancels_lose_no_update)
{
    osr::util::logger()->set_level(spdlog::level::off);
    thread_pool_workers pool(4);
    std::atomic<int> runs = 0;
    constexpr int posters = 4, per_poster = 500;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_poster; ++i) {
                // Seven values of i % 7 for each of four posters give 28 identifiers, so entries
                // are constantly created, shared and erased. Posters never share an identifier
                // with each other; cancel_all and the pool's threads cut across them.
                const work_id w{static_cast<std::uint64_t>(i % 7), static_cast<std::uint64_t>(p)};
                // The identifier is captured by value because it lasts for one loop pass, while
                // the job may run much later.
                pool.post(w, [&, w](cancellation_token) {
                    ++runs;
                    if (w.w0 == 3) {
                        pool.post(w, [&](cancellation_token) { ++runs; }); // from a pool thread
                    }
                });
                if (i % 5 == 0) {
                    pool.cancel(w);
                }
                if (i % 50 == 0) {
                    pool.cancel_all();
                    (void)pool.has_cancellable_work();
                }
            }
        });
    }
    // The posters finish before the pool is joined, so from then on new work comes only from jobs
    // themselves.
    for (auto& t : threads) {
        t.join();
    }
    pool.join();
    int nested = 0;
    for (int i = 0; i < per_poster; ++i) {
        nested += i % 7 == 3 ? 1 : 0;
    }
    // Of i = 0 to 499, 71 leave remainder 3 and post one extra job, so 4 * (500 + 71) = 2284 runs
    // are expected. Cancelled jobs count too.
    EXPECT_EQ(runs, posters * (per_poster + nested));
    EXPECT_FALSE(pool.has_cancellable_work());
}

TEST(cancellation_token, copies_share_one_flag_that_stays_raised)
{
    cancellation_token a;
    cancellation_token b = a;
    cancellation_token other;
    EXPECT_FALSE(b.is_cancelled());
    // cancel returns whether the flag was already raised: false for the first call, true for the
    // repeat below, although b is never cancelled directly.
    EXPECT_FALSE(a.cancel());
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_TRUE(a.cancel());
    EXPECT_FALSE(other.is_cancelled());
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == other);
}

TEST_F(pool_test, thread_group_runs_the_context_until_it_runs_out_of_work)
{
    boost::asio::io_context context;
    std::atomic<int> handled = 0;
    for (int i = 0; i < 100; ++i) {
        boost::asio::post(context, [&] { ++handled; });
    }
    // An exception from a handler leaves the run call of the thread that met it. The helper must
    // log it and still return only when all 100 other handlers are done, as the count is read
    // straight after.
    boost::asio::post(context, [] { throw std::runtime_error("handler failed"); });
    osr::util::run_in_thread_group(context, 3);
    EXPECT_EQ(handled, 100);
    EXPECT_TRUE(logged("error uncaught exception in i/o thread: handler failed"));
}

TEST(thread_group, zero_threads_return_at_once_without_running)
{
    boost::asio::io_context context;
    bool ran = false;
    boost::asio::post(context, [&] { ran = true; });
    osr::util::run_in_thread_group(context, 0);
    EXPECT_FALSE(ran);
    // poll runs ready handlers without blocking and returns how many ran. The 1 shows that the
    // handler was still queued and the context had not been stopped, as a stopped one would give
    // 0.
    EXPECT_EQ(context.poll(), 1u);
    EXPECT_TRUE(ran);
}

} // namespace
