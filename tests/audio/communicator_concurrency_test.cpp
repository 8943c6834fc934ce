#include "osr/audio/communicator.hpp"
#include "osr/util/log.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/realtime_scope.hpp"

namespace osr::audio {
namespace {

using rt_context = communicator::rt_context;
using user_context = communicator::user_context;
using async_context = communicator::async_context;

// Three threads in the three roles. Closures from the user side reach the
// real-time side complete and in order; each answers through async, and the
// answers that are not dropped for lack of room arrive in order too.
TEST(communicator_concurrency, closures_cross_all_three_contexts_in_order)
{
    constexpr int count = 20000;
    communicator c;
    std::atomic<bool> done{false};

    // Owned by the real-time thread, read after it joined.
    int rt_next = 0;
    bool rt_in_order = true;
    std::atomic<int> rt_taken{0};
    // Owned by the user thread.
    std::vector<int> answers;
    answers.reserve(count);

    std::thread rt{[&] {
        while (!done.load()) {
            test::realtime_scope scope;
            c.process_rt();
        }
        c.process_rt();
    }};
    std::thread async{[&] {
        while (!done.load())
            c.process_async();
    }};

    for (int i = 0; i < count; ++i) {
        c.user().send_rt([&, i](rt_context ctx) {
            rt_in_order = rt_in_order && i == rt_next;
            rt_next = i + 1;
            rt_taken.store(i + 1, std::memory_order_relaxed);
            ctx.send_user([&answers, i](user_context) { answers.push_back(i); });
        });
        if (i % 16 == 0)
            c.process_user();
    }
    // Until every closure was taken and answered or dropped.
    auto settled = [&] {
        auto d = c.drops();
        return rt_taken.load() == count &&
               answers.size() + d.rt_to_async + d.async_to_user == static_cast<std::size_t>(count);
    };
    while (!settled()) {
        c.process_user();
        std::this_thread::yield();
    }
    done = true;
    rt.join();
    async.join();
    c.process_async();
    c.process_user();

    EXPECT_EQ(rt_next, count);
    EXPECT_TRUE(rt_in_order);
    auto d = c.drops();
    EXPECT_EQ(answers.size() + d.rt_to_async + d.async_to_user, static_cast<std::size_t>(count));
    for (std::size_t k = 1; k < answers.size(); ++k)
        ASSERT_LT(answers[k - 1], answers[k]);
}

TEST(communicator_concurrency, many_producers_into_the_async_context)
{
    constexpr int per_thread = 5000;
    // The logger is made on first use; spdlog is not built for TSan to see
    // that made safely.
    osr::util::logger();
    communicator c;
    std::atomic<int> ran{0};
    std::atomic<bool> done{false};
    std::thread async{[&] {
        while (!done.load())
            c.process_async();
    }};
    std::vector<std::thread> producers;
    std::atomic<int> sent{0};
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                if (c.user().send_async([&](async_context) { ++ran; }))
                    ++sent;
        });
    for (auto& p : producers)
        p.join();
    while (ran.load() < sent.load())
        std::this_thread::yield();
    done = true;
    async.join();
    EXPECT_EQ(ran.load(), sent.load());
    EXPECT_EQ(sent.load() + static_cast<int>(c.drops().user_to_async), 4 * per_thread);
}

} // namespace
} // namespace osr::audio
