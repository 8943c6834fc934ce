#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"

#include "tests/support/alloc_scope.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace st = osr::store;

namespace {

// Runs each posted task on a thread of its own; join() waits for all.
class thread_runner
{
public:
    ~thread_runner() { join(); }

    void post(std::function<void()> task)
    {
        std::lock_guard lock{mutex_};
        threads_.emplace_back(std::move(task));
    }

    void join()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock{mutex_};
            threads.swap(threads_);
        }
        for (auto& t : threads)
            t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// The example model: a counter whose "later" increments take a trip through
// a worker thread, which dispatches the increment back into the store.
struct increment_action
{
};
struct increment_later_action
{
    int times = 1;
};
using counter_action = std::variant<increment_action, increment_later_action>;

struct counter_model
{
    int value = 0;
    std::thread::id reduced_on;
    bool operator==(const counter_model&) const = default;
};

using counter_deps = st::deps<thread_runner&>;
using counter_effect = st::effect<counter_action, counter_deps>;

std::pair<counter_model, counter_effect> update(counter_model m, counter_action a)
{
    m.reduced_on = std::this_thread::get_id();
    if (std::holds_alternative<increment_action>(a)) {
        ++m.value;
        return {m, st::noop};
    }
    const int times = std::get<increment_later_action>(a).times;
    return {m, [times](const st::context<increment_action, counter_deps>& ctx) {
                // The effect's future completes once the worker's dispatches
                // have been applied; the worker completes it off the store thread.
                auto [done, result] = st::promise::with_loop(ctx.loop());
                ctx.get<thread_runner>().post([ctx, done = done, times] {
                    st::future last;
                    for (int i = 0; i < times; ++i)
                        last = ctx.dispatch(increment_action{});
                    last.then([done] { done(); });
                });
                return result;
            }};
}

using counter_store = st::store<counter_action, counter_model, counter_deps>;

// The two ways to drive the store: the manual loop (whoever dispatches runs
// it, one thread at a time) and an io_context run by a store thread.
struct manual_driver
{
    st::with_manual_event_loop loop() { return {}; }
    template <class F> void on_store(F f) { f(); }
};

struct asio_driver
{
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::thread thread{[this] { io.run(); }};

    ~asio_driver()
    {
        guard.reset();
        thread.join();
    }
    st::with_boost_asio_event_loop loop() { return {io.get_executor()}; }
    template <class F> void on_store(F f)
    {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }
    std::thread::id store_thread() const { return thread.get_id(); }
};

template <class Driver> class counter_example : public ::testing::Test
{
protected:
    thread_runner runner;
    Driver driver;
    counter_store store{counter_model{}, update, driver.loop(), st::make_deps(std::ref(runner))};

    // Dispatches and waits until the dispatch's future has completed.
    void dispatch_and_wait(counter_action a)
    {
        std::promise<std::thread::id> resumed;
        auto f = resumed.get_future();
        driver.on_store([&] {
            store.dispatch(a).then([&] { resumed.set_value(std::this_thread::get_id()); });
        });
        const auto resumed_on = f.get();
        if constexpr (requires { driver.store_thread(); }) {
            EXPECT_EQ(resumed_on, driver.store_thread());
        }
    }

    counter_model model()
    {
        counter_model m;
        driver.on_store([&] { m = store.get(); });
        return m;
    }

    void TearDown() override { runner.join(); }
};

using drivers = ::testing::Types<manual_driver, asio_driver>;
TYPED_TEST_SUITE(counter_example, drivers);

TYPED_TEST(counter_example, an_effect_posts_to_a_thread_and_dispatches_back)
{
    this->dispatch_and_wait(increment_action{});
    this->dispatch_and_wait(increment_later_action{3});
    const auto m = this->model();
    EXPECT_EQ(m.value, 4);
    if constexpr (requires { this->driver.store_thread(); }) {
        EXPECT_EQ(m.reduced_on, this->driver.store_thread());
    }
}

// Many threads dispatch at once; every action is applied exactly once, one at a time.
TYPED_TEST(counter_example, dispatches_from_many_threads_are_serialised)
{
    constexpr int threads = 4;
    constexpr int per_thread = 50;
    std::atomic<int> completed{0};
    std::promise<void> all_done;
    for (int t = 0; t < threads; ++t)
        this->runner.post([&] {
            for (int i = 0; i < per_thread; ++i)
                this->store.dispatch(increment_action{}).then([&] {
                    if (++completed == threads * per_thread)
                        all_done.set_value();
                });
        });
    all_done.get_future().get();
    this->runner.join();
    EXPECT_EQ(this->model().value, threads * per_thread);
}

TYPED_TEST(counter_example, readers_follow_on_the_store_thread)
{
    std::vector<int> seen;
    std::optional<st::connection> c;
    this->driver.on_store([&] {
        c.emplace(this->store[&counter_model::value].watch([&](int v) { seen.push_back(v); }));
    });
    this->dispatch_and_wait(increment_later_action{2});
    this->driver.on_store([&] {
        EXPECT_EQ(seen, (std::vector<int>{1, 2}));
        c.reset();
    });
}

} // namespace

TEST(asio_event_loop, reducer_exceptions_leave_the_executors_run)
{
    boost::asio::io_context io;
    auto reducer = [](int m, int a) {
        if (a < 0)
            throw std::runtime_error{"negative"};
        return m + a;
    };
    st::store<int, int> s{0, reducer, st::with_boost_asio_event_loop{io.get_executor()}};
    s.dispatch(-1);
    s.dispatch(2);
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_EQ(s.get(), 0);
    io.restart();
    io.run();
    EXPECT_EQ(s.get(), 2);
}

TEST(asio_event_loop, async_runs_off_the_strand)
{
    boost::asio::io_context io;
    boost::asio::io_context pool;
    st::asio_event_loop loop{io.get_executor(), pool.get_executor()};
    bool ran = false;
    loop.async([&] { ran = true; });
    io.run();
    EXPECT_FALSE(ran);
    pool.run();
    EXPECT_TRUE(ran);
}

TEST(asio_event_loop, posts_while_a_handler_is_pending_share_it)
{
    boost::asio::io_context io;
    st::asio_event_loop loop{io.get_executor()};
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        loop.post([&order, i] { order.push_back(i); });
    EXPECT_EQ(io.run_one(), 1u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(asio_event_loop, posts_from_a_running_closure_follow_in_a_handler_of_their_own)
{
    boost::asio::io_context io;
    st::asio_event_loop loop{io.get_executor()};
    std::vector<int> order;
    loop.post([&] {
        order.push_back(0);
        loop.post([&] { order.push_back(2); });
    });
    loop.post([&] { order.push_back(1); });
    EXPECT_EQ(io.run_one(), 1u);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(asio_event_loop, an_executor_shut_down_with_closures_queued_frees_the_loop)
{
    std::weak_ptr<st::event_loop_iface> gone;
    {
        boost::asio::io_context io;
        auto loop = st::with_boost_asio_event_loop{io.get_executor()}.make_loop();
        gone = loop;
        // The closures own the loop, as a store's actions own its core.
        loop->post([loop] {});
        loop->post([loop] {});
    }
    EXPECT_TRUE(gone.expired());
}

TEST(asio_event_loop, a_stream_of_posts_from_another_thread_runs_in_order)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    st::asio_event_loop loop{io.get_executor()};
    std::thread runner{[&] { io.run(); }};
    constexpr int count = 20000;
    std::vector<int> seen;
    std::promise<void> done;
    for (int i = 0; i < count; ++i)
        loop.post([&, i] {
            seen.push_back(i);
            if (i == count - 1)
                done.set_value();
        });
    done.get_future().wait();
    guard.reset();
    runner.join();
    ASSERT_EQ(seen.size(), std::size_t{count});
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Actions beyond the inbox's pooled slots travel in slots of their own; all
// of them, and those reusing the pooled slots afterwards, apply in order of
// dispatch.
TEST(asio_event_loop, dispatches_past_the_inbox_capacity_apply_in_order)
{
    constexpr int past = static_cast<int>(st::detail::inbox<int>::capacity) + 1;
    boost::asio::io_context io;
    st::store<int, std::vector<int>> s{
        std::vector<int>{},
        [](std::vector<int> m, int a) {
            m.push_back(a);
            return m;
        },
        st::with_boost_asio_event_loop{io.get_executor()}};
    std::vector<int> expected;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < past + 1; ++i) {
            const int a = round * 1000 + i;
            s.dispatch(a);
            expected.push_back(a);
        }
        io.restart();
        io.run();
        EXPECT_EQ(s.get(), expected);
    }
}

// A stream from another thread that outruns the inbox's pooled slots
// between two batches of the loop takes slots from the heap once: after
// that neither the poster allocates for its actions nor the loop's thread
// frees what the poster allocated (where it would take the poster's arena
// lock, and wait for a poster of low priority preempted in the allocator).
// The slots kept go with the store.
TEST(asio_event_loop, a_stream_past_the_pooled_slots_reuses_its_heap_slots)
{
    constexpr int burst = 3 * static_cast<int>(st::detail::inbox<int>::capacity);
    boost::asio::io_context io;
    auto reduced = std::make_shared<std::atomic<int>>(0);
    std::optional<st::store<int, int>> s;
    s.emplace(0,
              [reduced](int m, int a) {
                  ++*reduced;
                  return m + a;
              },
              st::with_boost_asio_event_loop{io.get_executor()});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "burst " << round);
        std::size_t poster_allocations = 0;
        std::thread poster{[&] {
            osr::test::alloc_counter count;
            for (int i = 0; i < burst; ++i)
                s->dispatch(1);
            poster_allocations = count.allocations();
        }};
        poster.join();
        std::size_t loop_frees = 0;
        {
            osr::test::alloc_counter count;
            io.restart();
            io.run();
            loop_frees = count.frees();
        }
        EXPECT_EQ(reduced->load(), (round + 1) * burst);
        if (round > 0) {
            EXPECT_EQ(poster_allocations, 0u);
            EXPECT_EQ(loop_frees, 0u);
        }
    }
    s.reset();
    EXPECT_EQ(reduced.use_count(), 1);
}

TEST(asio_event_loop, a_store_destroyed_with_actions_in_its_inbox_frees_them)
{
    boost::asio::io_context io;
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> gone = owned;
    {
        st::store<std::shared_ptr<int>, int> s{
            0, [](int m, const std::shared_ptr<int>&) { return m + 1; },
            st::with_boost_asio_event_loop{io.get_executor()}};
        s.dispatch(std::move(owned));
    }
    EXPECT_TRUE(gone.expired());
    io.run();
}

TEST(asio_event_loop, a_closure_throwing_mid_batch_leaves_the_rest_queued_in_order)
{
    boost::asio::io_context io;
    st::asio_event_loop loop{io.get_executor()};
    std::vector<int> order;
    loop.post([&] { order.push_back(0); });
    loop.post([] { throw std::runtime_error{"mid"}; });
    loop.post([&] { order.push_back(2); });
    loop.post([&] { order.push_back(3); });
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_EQ(order, (std::vector<int>{0}));
    loop.post([&] { order.push_back(4); });
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 4}));
}

namespace {

// What a store's actions touch: a dependency its owner frees once the store
// is gone.
struct tally
{
    std::atomic<int> reduced{0};
    std::atomic<int> effects{0};
    std::atomic<bool> reducing{false};
};

using tally_deps = st::deps<tally&>;

} // namespace

// A store destroyed while other threads go on dispatching into it through
// their contexts (as an upload's network threads do) waits for the action
// under way and runs none after its destructor has returned; the contexts'
// dispatches return the empty future from then on. The dependency is freed
// right after, so an action run later is a use after free.
TEST(asio_event_loop, a_store_destroyed_under_dispatch_runs_nothing_after_its_destructor)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread loop_thread{[&] { io.run(); }};
    constexpr int posters = 4;
    constexpr int before = 200;
    constexpr int after = 200;
    std::atomic<bool> destroyed{false};
    std::atomic<int> dispatched_after{0};
    std::atomic<int> valid_after{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto owned = std::make_unique<tally>();
    auto reducer = [t = owned.get()](int m, int) -> std::pair<int, st::effect<int, tally_deps>> {
        t->reducing = true;
        ++t->reduced;
        std::this_thread::sleep_for(std::chrono::microseconds{20});
        t->reducing = false;
        return {m + 1, [](const st::context<int, tally_deps>& ctx) { ++ctx.get<tally>().effects; }};
    };
    std::optional<st::store<int, int, tally_deps>> s;
    s.emplace(0, reducer, st::with_boost_asio_event_loop{io.get_executor()},
              st::make_deps(std::ref(*owned)));
    const st::context<int> ctx = *s;
    for (int i = 0; i < posters; ++i)
        threads.emplace_back([&, ctx] {
            while (!stop.load()) {
                const bool gone = destroyed.load();
                for (int burst = 0; burst < 8; ++burst) {
                    const auto f = ctx.dispatch(1);
                    if (gone) {
                        ++dispatched_after;
                        if (f.valid())
                            ++valid_after;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds{50});
            }
        });
    while (owned->reduced.load() < before)
        std::this_thread::yield();
    s.reset();
    destroyed = true;
    EXPECT_FALSE(owned->reducing.load());
    const int reduced = owned->reduced.load();
    EXPECT_EQ(owned->effects.load(), reduced);
    owned.reset();
    while (dispatched_after.load() < posters * after)
        std::this_thread::yield();
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(valid_after.load(), 0);
    guard.reset();
    loop_thread.join();
}

namespace {

// Where the store's loop stands when its io_context goes.
enum class loop_state { lingering, runner_queued, idle };

struct outliving_case
{
    const char* name;
    loop_state state;
    // The store goes before the io_context (a host's usual order), or after.
    bool store_first;
    // async() posts to an io_context of its own, which goes first.
    bool async_elsewhere;
};

const outliving_case outliving_cases[] = {
    {"lingering on its timer, store first", loop_state::lingering, true, false},
    {"lingering on its timer, store after", loop_state::lingering, false, false},
    {"its runner queued, never run", loop_state::runner_queued, false, false},
    {"idle", loop_state::idle, false, false},
    {"idle, async elsewhere", loop_state::idle, false, true},
};

} // namespace

// A store's contexts, handed to worker jobs, may outlive the io_context
// their loop was made for (and the store): destroying them afterwards frees
// nothing twice and reaches into nothing freed (the sanitizers watch), and
// what they dispatch or post meanwhile is dropped.
TEST(asio_event_loop, contexts_outliving_their_io_context_are_safe)
{
    for (const auto& c : outliving_cases) {
        SCOPED_TRACE(c.name);
        auto io = std::make_unique<boost::asio::io_context>();
        auto pool = std::make_unique<boost::asio::io_context>();
        std::optional<st::store<int, int>> s;
        s.emplace(0, [](int m, int a) { return m + a; },
                  st::with_boost_asio_event_loop{io->get_executor(),
                                                 c.async_elsewhere ? pool->get_executor()
                                                                   : boost::asio::any_io_executor{}});
        std::optional<st::context<int>> ctx{*s};
        s->dispatch(1);
        if (c.state == loop_state::lingering)
            EXPECT_EQ(io->poll(), 1u);
        else if (c.state == loop_state::idle)
            io->run();
        EXPECT_EQ(s->get(), c.state == loop_state::runner_queued ? 0 : 1);
        if (c.store_first)
            s.reset();
        pool.reset();
        io.reset();
        bool ran = false;
        ctx->dispatch(2);
        ctx->loop().post([&] { ran = true; });
        ctx->loop().async([&] { ran = true; });
        s.reset();
        ctx.reset();
        EXPECT_FALSE(ran);
    }
}

// Worker threads go on dispatching through their contexts while the host
// stops its loop's thread and destroys the io_context, then the store: the
// loop's state outlives both with the contexts, and nothing touches the
// io_context after its destructor began its end.
TEST(asio_event_loop, workers_dispatching_while_the_io_context_goes_are_safe)
{
    auto io = std::make_unique<boost::asio::io_context>();
    auto guard = std::make_unique<boost::asio::executor_work_guard<
        boost::asio::io_context::executor_type>>(io->get_executor());
    std::thread loop_thread{[&] { io->run(); }};
    std::atomic<int> reduced{0};
    std::optional<st::store<int, int>> s;
    s.emplace(0,
              [&](int m, int a) {
                  ++reduced;
                  return m + a;
              },
              st::with_boost_asio_event_loop{io->get_executor()});
    std::atomic<bool> stop{false};
    std::atomic<int> dispatched{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&, ctx = st::context<int>{*s}] {
            while (!stop.load()) {
                ctx.dispatch(1);
                ctx.loop().post([] {});
                ++dispatched;
                std::this_thread::sleep_for(std::chrono::microseconds{20});
            }
        });
    while (reduced.load() < 200)
        std::this_thread::yield();
    guard.reset();
    io->stop();
    loop_thread.join();
    const int seen = dispatched.load();
    io.reset();
    while (dispatched.load() < seen + 400)
        std::this_thread::yield();
    s.reset();
    const int after_store = dispatched.load();
    while (dispatched.load() < after_store + 400)
        std::this_thread::yield();
    stop = true;
    for (auto& t : workers)
        t.join();
}
