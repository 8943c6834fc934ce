// What the asio loop owes for want of memory (a store's turn, a future's
// completion) runs once memory returns with no other post, also when the
// loop is idle as it begins to owe, its thread asleep or its io_context not
// running: the allocations of the thread that posts fail, the others' do
// not. Last, three threads dispatch while their posts and allocations fail
// at random, and once every accepted action has been applied the io_context,
// the store, the pool and the contexts go in random order while they still
// dispatch.
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"

#include "tests/store/failing_allocations.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace st = osr::store;
namespace asio = boost::asio;
using namespace osr::test::store_failures;

namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; owed work that runs takes microseconds.
constexpr auto generous = 10s;

// Where the loop's io_context runs: on a host's thread asleep in run()
// under a work guard, or on the test's thread, in run() called once memory
// is back and returning when nothing is left.
enum class runs { on_a_host_thread, once_memory_is_back };

class loop_driver
{
public:
    loop_driver(asio::io_context& io, runs r) : io_{io}, runs_{r} {}
    loop_driver(const loop_driver&) = delete;
    loop_driver& operator=(const loop_driver&) = delete;
    ~loop_driver() { stop(); }

    // The loop is idle: the host's thread starts and falls asleep.
    void start()
    {
        if (runs_ != runs::on_a_host_thread)
            return;
        guard_.emplace(io_.get_executor());
        thread_ = std::thread{[this] {
            io_.restart();
            io_.run();
        }};
    }

    // Memory is back, and nothing else is posted.
    void memory_is_back()
    {
        if (runs_ == runs::once_memory_is_back) {
            io_.restart();
            io_.run();
        }
    }

    void stop()
    {
        if (!thread_.joinable())
            return;
        guard_.reset();
        thread_.join();
    }

private:
    asio::io_context& io_;
    runs runs_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
};

// Counts the completions of futures, from any thread.
class completions
{
public:
    void watch(const st::future& f)
    {
        f.then([this] {
            std::lock_guard lock{mutex_};
            ++count_;
            done_.notify_all();
        });
    }

    // Whether `n` completed within a generous while.
    bool wait_for(int n)
    {
        std::unique_lock lock{mutex_};
        return done_.wait_for(lock, generous, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_ = 0;
};

// A thread that makes one call when asked, the asker waiting meanwhile: the
// asker allocates nothing for it, as its allocations may be failing.
class other_thread
{
public:
    explicit other_thread(std::function<void()> call)
        : call_{std::move(call)}, thread_{[this] {
              std::unique_lock lock{mutex_};
              changed_.wait(lock, [&] { return state_ != state::waiting; });
              if (state_ == state::dropped)
                  return;
              lock.unlock();
              call_();
              lock.lock();
              state_ = state::done;
              changed_.notify_all();
          }}
    {
    }
    other_thread(const other_thread&) = delete;
    other_thread& operator=(const other_thread&) = delete;
    ~other_thread()
    {
        {
            std::lock_guard lock{mutex_};
            if (state_ == state::waiting)
                state_ = state::dropped;
        }
        changed_.notify_all();
        thread_.join();
    }

    void call()
    {
        std::unique_lock lock{mutex_};
        state_ = state::asked;
        changed_.notify_all();
        changed_.wait(lock, [&] { return state_ == state::done; });
    }

private:
    enum class state { waiting, asked, done, dropped };
    std::function<void()> call_;
    std::mutex mutex_;
    std::condition_variable changed_;
    state state_ = state::waiting;
    std::thread thread_;
};

// The model records the actions applied, without allocating.
struct journal
{
    std::array<int, 16> seen{};
    std::size_t count = 0;

    std::vector<int> list() const
    {
        return {seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count)};
    }
};

using journal_store = st::store<int, journal>;

journal record(journal j, int a)
{
    j.seen.at(j.count++) = a;
    return j;
}

struct idle_case
{
    const char* name;
    source fails;
    runs loop;
};

const idle_case idle_cases[] = {
    {"operator new, host thread asleep", source::operator_new, runs::on_a_host_thread},
    {"operator new, io_context not running", source::operator_new, runs::once_memory_is_back},
    {"Asio's handler memory, host thread asleep", source::asio_post, runs::on_a_host_thread},
    {"Asio's handler memory, io_context not running", source::asio_post,
     runs::once_memory_is_back},
};

} // namespace

// Thread A's dispatch finds the loop idle and its post fails, again when it
// posts for thread B's action, which arrived on A's meanwhile and was
// accepted; A's dispatch throws and the loop owes B's turn. Memory is back
// at once: B's action is applied and its future completes with no other
// post (A's, refused, is not applied).
TEST(asio_event_loop_owed_work, a_turn_owed_to_an_idle_loop_runs_once_memory_is_back)
{
    for (const auto& c : idle_cases) {
        SCOPED_TRACE(c.name);
        for_each_allocation([&](std::size_t k) -> std::size_t {
            completions done;
            asio::io_context io;
            auto loop = std::make_shared<joining_loop>(executor_for(io, c.fails));
            journal_store s{journal{}, record, loop};
            loop_driver driver{io, c.loop};
            driver.start();
            st::future first;
            st::future second;
            bool first_threw = false;
            bool second_threw = false;
            bool joined = false;
            other_thread b{[&] {
                try {
                    second = s.dispatch(2);
                } catch (const std::bad_alloc&) {
                    second_threw = true;
                }
            }};
            loop->join_next_post([&] {
                joined = true;
                b.call();
            });
            std::size_t failures = 0;
            {
                failing fail{c.fails, k, true};
                try {
                    first = s.dispatch(1);
                } catch (const std::bad_alloc&) {
                    first_threw = true;
                }
                failures = fail.failures();
            }
            loop->join_next_post({});
            const bool second_in = joined && !second_threw;
            std::vector<int> expected;
            if (!first_threw) {
                done.watch(first);
                expected.push_back(1);
            }
            if (second_in) {
                done.watch(second);
                expected.push_back(2);
            }
            driver.memory_is_back();
            EXPECT_TRUE(done.wait_for(static_cast<int>(expected.size())))
                << "an accepted dispatch's future is still pending";
            driver.stop();
            EXPECT_EQ(s.get().list(), expected);
            return failures;
        });
    }
}

// A worker completes the promise of an effect's future while the loop is
// idle, and the post of that completion fails (Asio cannot allocate its
// handler's memory). Memory is back at once: the continuations run, and the
// dispatch's future completes, with no other post.
TEST(asio_event_loop_owed_work, a_completion_owed_to_an_idle_loop_runs_once_memory_is_back)
{
    for (const auto loop_runs : {runs::on_a_host_thread, runs::once_memory_is_back}) {
        SCOPED_TRACE(loop_runs == runs::on_a_host_thread ? "host thread asleep"
                                                         : "io_context not running");
        for_each_allocation([&](std::size_t k) -> std::size_t {
            completions done;
            asio::io_context io;
            st::promise handed;
            auto reducer = [&handed](journal j, int a) -> std::pair<journal, st::effect<int>> {
                return {record(j, a), [&handed](const st::context<int>& ctx) {
                            auto [p, f] = st::promise::with_loop(ctx.loop());
                            handed = p;
                            return f;
                        }};
            };
            journal_store s{journal{}, reducer,
                            st::with_boost_asio_event_loop{executor_for(io, source::asio_post)}};
            done.watch(s.dispatch(1));
            // The action and its effect run, and the loop goes idle.
            io.run();
            loop_driver driver{io, loop_runs};
            driver.start();
            std::size_t failures = 0;
            other_thread worker{[&, p = handed] {
                failing fail{source::asio_post, k, false};
                p();
                failures = fail.failures();
            }};
            worker.call();
            driver.memory_is_back();
            EXPECT_TRUE(done.wait_for(1)) << "the dispatch's future is still pending";
            driver.stop();
            EXPECT_EQ(s.get().list(), std::vector<int>{1});
            return failures;
        });
    }
}

namespace {

// What a loop may owe: a closure that counts its runs.
class counted_debt final : public st::detail::owed_post
{
public:
    static std::shared_ptr<counted_debt> make()
    {
        auto d = std::make_shared<counted_debt>();
        d->self_ = d;
        return d;
    }

    int runs() const { return runs_.load(std::memory_order_acquire); }

    st::task again() noexcept override
    {
        return st::task{[d = self_.lock()] {
            if (d)
                d->runs_.fetch_add(1, std::memory_order_release);
        }};
    }
    bool hold() noexcept override
    {
        held_ = self_.lock();
        return held_ != nullptr;
    }
    std::shared_ptr<void> release() noexcept override { return std::move(held_); }

private:
    std::atomic<int> runs_{0};
    std::weak_ptr<counted_debt> self_;
    std::shared_ptr<counted_debt> held_;
};

} // namespace

// The loop itself, idle, begins to owe on a worker's thread where every
// allocation of the case's kind fails: waking it makes none (over the
// io_context's own executor none through operator new, the handler memory
// Asio would take being the room set aside; over the stand-in, no post),
// and the debt is paid once memory is back, with no other post.
TEST(asio_event_loop_owed_work, an_idle_loop_wakes_for_a_debt_without_allocating)
{
    for (const auto& c : idle_cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto loop = std::make_shared<st::asio_event_loop>(executor_for(io, c.fails));
        const auto debt = counted_debt::make();
        loop_driver driver{io, c.loop};
        driver.start();
        std::size_t failures = 0;
        other_thread worker{[&] {
            failing fail{c.fails, 0, true};
            loop->owe(debt.get());
            failures = fail.failures();
        }};
        worker.call();
        EXPECT_EQ(failures, 0u);
        driver.memory_is_back();
        const auto deadline = std::chrono::steady_clock::now() + generous;
        while (debt->runs() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        driver.stop();
        EXPECT_EQ(debt->runs(), 1);
    }
}

namespace {

constexpr int dispatchers = 3;
constexpr int per_dispatcher = 400;

// Each accepted action of the stress (thread t's i-th is t * per_dispatcher
// + i), with how many times it was applied; negative actions come while
// everything goes, and are not counted.
struct tally
{
    std::array<std::atomic<int>, dispatchers * per_dispatcher> applied{};
    // The loop's alone: the last action applied of each thread.
    std::array<int, dispatchers> last{};
    std::atomic<int> out_of_order{0};
    std::atomic<int> completed{0};
};

// Dispatches on this thread while what was drawn fails: most dispatches
// meet no failure, others the k-th allocation of the case's kind, or every
// one from the k-th on, or one of operator new's; true when it returned.
bool dispatch_failing(const st::context<int>& ctx, int action, source fails, std::mt19937& rng,
                      st::future& out)
{
    std::optional<failing> fail;
    const std::size_t k = fails == source::operator_new ? rng() % 4 : 0;
    switch (rng() % 8) {
    case 0:
    case 1:
        fail.emplace(fails, k, false);
        break;
    case 2:
        fail.emplace(fails, k, true);
        break;
    case 3:
        fail.emplace(source::operator_new, rng() % 4, false);
        break;
    default:
        break;
    }
    try {
        out = ctx.dispatch(action);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// What goes at the end, in a random order.
enum class part { io_context, store, pool, dispatchers };

} // namespace

// Three threads dispatch (a quarter of the actions take a trip through the
// pool, whose completion meets a failure half the time) while their
// allocations fail at random, pausing now and then so that the loop goes
// idle: once they stop, every action whose dispatch returned is applied
// once, in each thread's order, and its future completes, with no other
// post; none whose dispatch threw is. Then the io_context, the store, the
// pool and the dispatching threads with their contexts go in a random order
// while the threads still dispatch, and the sanitizers watch. Over the
// io_context's own executor (operator new failing) and the stand-in whose
// posts fail.
TEST(asio_event_loop_owed_work, accepted_actions_apply_once_memory_returns_and_teardown_is_safe)
{
    constexpr int seeds_per_kind = 16;
    for (int n = 0; n < 2 * seeds_per_kind; ++n) {
        const source fails = n < seeds_per_kind ? source::asio_post : source::operator_new;
        const int seed = n % seeds_per_kind;
        SCOPED_TRACE(testing::Message()
                     << (fails == source::asio_post ? "Asio's handler memory" : "operator new")
                     << ", seed " << seed);
        std::mt19937 rng{static_cast<std::mt19937::result_type>(seed)};
        tally t;
        t.last.fill(-1);
        auto io = std::make_unique<asio::io_context>();
        auto pool = std::make_unique<asio::thread_pool>(1);
        auto guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            io->get_executor());
        std::thread host{[&io] {
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                }
            }
        }};
        auto reducer = [&t, fails](int m, int a) -> std::pair<int, st::effect<int>> {
            if (a < 0)
                return {m, st::noop};
            t.applied[static_cast<std::size_t>(a)].fetch_add(1, std::memory_order_relaxed);
            const auto from = static_cast<std::size_t>(a / per_dispatcher);
            if (a % per_dispatcher <= t.last[from])
                ++t.out_of_order;
            t.last[from] = a % per_dispatcher;
            if (a % 4 != 3)
                return {m + 1, st::noop};
            return {m + 1, [fails, fail = a % 8 == 7](const st::context<int>& ctx) {
                        auto [p, f] = st::promise::with_loop(ctx.loop());
                        ctx.loop().async([p = p, fails, fail] {
                            std::optional<failing> failure;
                            if (fail) {
                                // Long enough for the loop to go idle
                                // meanwhile, once the dispatches stop.
                                std::this_thread::sleep_for(1ms);
                                failure.emplace(fails, 0, false);
                            }
                            p();
                        });
                        return f;
                    }};
        };
        auto s = std::make_unique<st::store<int, int>>(
            0, reducer,
            st::with_boost_asio_event_loop{executor_for(*io, fails), pool->get_executor()});
        std::array<bool, dispatchers * per_dispatcher> accepted{};
        std::array<std::mt19937::result_type, dispatchers> seeds{};
        for (auto& d : seeds)
            d = rng();
        {
            std::vector<std::thread> threads;
            for (int d = 0; d < dispatchers; ++d)
                threads.emplace_back([&, d, ctx = st::context<int>{*s}] {
                    std::mt19937 own{seeds[static_cast<std::size_t>(d)]};
                    for (int i = 0; i < per_dispatcher; ++i) {
                        const int action = d * per_dispatcher + i;
                        st::future f;
                        if (!dispatch_failing(ctx, action, fails, own, f))
                            continue;
                        accepted[static_cast<std::size_t>(action)] = true;
                        f.then([&t] { t.completed.fetch_add(1, std::memory_order_release); });
                        if (own() % 16 == 0)
                            std::this_thread::sleep_for(1ms);
                    }
                });
            for (auto& th : threads)
                th.join();
        }
        const int expected = static_cast<int>(std::count(accepted.begin(), accepted.end(), true));
        const auto deadline = std::chrono::steady_clock::now() + generous;
        while (t.completed.load(std::memory_order_acquire) < expected &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(t.completed.load(), expected) << "accepted dispatches' futures still pending";
        int wrong = 0;
        for (std::size_t a = 0; a < accepted.size(); ++a)
            if (t.applied[a].load() != (accepted[a] ? 1 : 0))
                ++wrong;
        EXPECT_EQ(wrong, 0) << "actions applied other than once when accepted, never when refused";
        EXPECT_EQ(t.out_of_order.load(), 0);

        // Teardown while the threads go on dispatching, their failures
        // drawn as before.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int d = 0; d < dispatchers; ++d)
            threads.emplace_back([&, d, ctx = st::context<int>{*s}] {
                std::mt19937 own{seeds[static_cast<std::size_t>(d)] + 1};
                while (!stop.load(std::memory_order_relaxed)) {
                    st::future f;
                    dispatch_failing(ctx, -1, fails, own, f);
                    ctx.loop().post([] {});
                    std::this_thread::sleep_for(std::chrono::microseconds{own() % 50});
                }
            });
        std::array<part, 4> order{part::io_context, part::store, part::pool, part::dispatchers};
        std::shuffle(order.begin(), order.end(), rng);
        for (const part p : order) {
            std::this_thread::sleep_for(std::chrono::microseconds{rng() % 2000});
            switch (p) {
            case part::io_context:
                guard.reset();
                io->stop();
                host.join();
                io.reset();
                break;
            case part::store:
                s.reset();
                break;
            case part::pool:
                pool.reset();
                break;
            case part::dispatchers:
                stop = true;
                for (auto& th : threads)
                    th.join();
                threads.clear();
                break;
            }
        }
        if (testing::Test::HasFailure())
            return;
    }
}
