#include "osr/store/future.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace st = osr::store;

TEST(future, an_empty_future_runs_its_continuation_at_once)
{
    st::future empty;
    EXPECT_FALSE(empty.valid());
    int calls = 0;
    auto next = empty.then([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(next.valid());
}

TEST(future, continuations_run_on_the_loop_once_completed)
{
    st::manual_event_loop loop;
    auto [p, f] = st::promise::with_loop(loop);
    std::vector<int> order;
    auto g = f.then([&] { order.push_back(1); });
    g.then([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    p();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    p(); // a second completion does nothing
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Attached after completion: runs through the loop at once.
    f.then([&] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(future, a_continuation_returning_a_future_is_awaited)
{
    st::manual_event_loop loop;
    auto [p1, f1] = st::promise::with_loop(loop);
    auto [p2, f2] = st::promise::with_loop(loop);
    bool done = false;
    f1.then([f2 = f2] { return f2; }).then([&] { done = true; });
    p1();
    EXPECT_FALSE(done);
    p2();
    EXPECT_TRUE(done);
}

TEST(future, continuations_are_dropped_when_the_loop_is_gone)
{
    auto loop = std::make_shared<st::manual_event_loop>();
    auto [p, f] = st::promise::with_loop(*loop);
    bool ran = false;
    f.then([&] { ran = true; });
    loop.reset();
    p();
    EXPECT_FALSE(ran);
}

TEST(promise, a_default_promise_does_nothing)
{
    st::promise p;
    EXPECT_FALSE(p.valid());
    p();
}
