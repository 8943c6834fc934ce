#include "osr/store/future.hpp"

#include "tests/support/alloc_scope.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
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

// The manual loop, idle, runs the continuations within the completion: one
// that throws leaves through it, and completes the future it returned; the
// other continuations run with the loop's next post.
TEST(future, a_throwing_continuation_completes_its_result_and_keeps_the_others)
{
    st::manual_event_loop loop;
    auto [p, f] = st::promise::with_loop(loop);
    std::vector<int> ran;
    f.then([] { throw std::runtime_error{"thrown"}; }).then([&] { ran.push_back(1); });
    f.then([&] { ran.push_back(2); });
    f.then([&] { ran.push_back(3); });
    EXPECT_THROW(p(), std::runtime_error);
    loop.post([] {});
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

namespace {

// A loop whose posts throw std::bad_alloc while it refuses, as a post that
// cannot allocate does; run() runs what it holds.
class refusing_loop final : public st::event_loop_iface
{
public:
    bool refusing = false;

    using st::event_loop_iface::post;
    void post(std::function<void()> fn) override { post(st::task{std::move(fn)}); }
    void post(st::task fn) override
    {
        if (refusing)
            throw std::bad_alloc{};
        queue_.push_back(std::move(fn));
    }
    void async(std::function<void()> fn) override { post(std::move(fn)); }

    void run()
    {
        for (std::size_t i = 0; i < queue_.size(); ++i)
            queue_[i]();
        queue_.clear();
    }

private:
    std::vector<st::task> queue_;
};

} // namespace

// A completion whose continuations cannot be posted is owed to the loop:
// completing does not throw, and the loop posts them once it can, once.
TEST(future, a_completion_that_cannot_post_is_owed_to_the_loop)
{
    refusing_loop loop;
    auto [p, f] = st::promise::with_loop(loop);
    std::vector<int> ran;
    f.then([&] { ran.push_back(1); });
    f.then([&] { ran.push_back(2); });
    loop.refusing = true;
    EXPECT_NO_THROW(p());
    EXPECT_TRUE(loop.owes());
    loop.post_owed();
    EXPECT_TRUE(loop.owes());
    loop.refusing = false;
    loop.run();
    EXPECT_TRUE(ran.empty());
    p();
    loop.post_owed();
    EXPECT_FALSE(loop.owes());
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    loop.post_owed();
    p();
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// On the manual loop, a completion made while its allocations fail, from a
// closure the loop runs: its continuation runs once, after what was queued
// before it, whether its post found room in the queue or was owed and
// posted once the queue had run.
TEST(future, the_manual_loop_posts_what_it_owes_once_its_queue_has_run)
{
    std::size_t owed = 0;
    for (int queued = 0; queued < 20; ++queued) {
        SCOPED_TRACE(testing::Message() << queued << " closures queued before");
        st::manual_event_loop loop;
        auto [p, f] = st::promise::with_loop(loop);
        std::vector<int> ran;
        ran.reserve(32);
        f.then([&] { ran.push_back(1); });
        loop.post([&, p = p] {
            for (int i = 0; i < queued; ++i)
                loop.post([&] { ran.push_back(0); });
            osr::test::failing_alloc_scope fail{0, true};
            p();
            owed += fail.failures();
        });
        std::vector<int> expected(static_cast<std::size_t>(queued), 0);
        expected.push_back(1);
        EXPECT_EQ(ran, expected);
        EXPECT_FALSE(loop.owes());
    }
    EXPECT_GT(owed, 0u) << "no post found the queue full";
}

TEST(promise, a_default_promise_does_nothing)
{
    st::promise p;
    EXPECT_FALSE(p.valid());
    p();
}

// The store's inbox slots hand out their promises through one reusable state.
TEST(reusable_promise, a_pair_after_a_dropped_completed_one_starts_pending)
{
    st::manual_event_loop loop;
    st::detail::reusable_promise slot;
    {
        auto [p, f] = slot.next(loop);
        p();
    }
    auto [p, f] = slot.next(loop);
    int calls = 0;
    f.then([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    p();
    EXPECT_EQ(calls, 1);
}

TEST(reusable_promise, a_future_still_held_keeps_its_state_to_itself)
{
    st::manual_event_loop loop;
    st::detail::reusable_promise slot;
    st::future kept;
    {
        auto [p, f] = slot.next(loop);
        kept = f;
    }
    int kept_calls = 0;
    kept.then([&] { ++kept_calls; });
    auto [p, f] = slot.next(loop);
    int calls = 0;
    f.then([&] { ++calls; });
    p();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(kept_calls, 0);
}
