// What a failed allocation leaves behind in the store and its loops. Each
// allocation of a step is made to fail in turn, the k-th for k = 0, 1, ...
// until the step makes fewer than k + 1, and each time the store must keep
// its word: a dispatch that threw left no trace, one that returned applies
// its action once and in order and completes its future, no failure ends
// the process, and the next dispatch works.
//
// Two kinds of allocation fail: those through operator new (the inbox's
// slots, futures' states, the loops' queues, timers), and the handler
// memory Asio takes for a post, from aligned_alloc, which an executor
// standing in for the io_context's fails instead.
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"

#include "tests/store/failing_allocations.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace st = osr::store;
namespace asio = boost::asio;
using namespace osr::test::store_failures;

namespace {

// The model records the actions applied, without allocating: a failure in
// the reducer's own work would tell nothing about the store.
struct journal
{
    std::array<int, 16> seen{};
    std::size_t count = 0;

    std::vector<int> list() const
    {
        return {seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count)};
    }
};

// What the effect of 100 + n saw when it dispatched n, with allocations
// failing from the k-th on when `fail_at` is set.
struct effect_log
{
    std::optional<std::size_t> fail_at;
    source fails = source::operator_new;
    std::vector<int> accepted;
    bool refused = false;
    std::size_t failures = 0;
};

using journal_store = st::store<int, journal>;

// 0 is applied and leaves no record (it fills the inbox); other actions are
// recorded, and 100 + n dispatches n from its effect.
std::pair<journal, st::effect<int>> record(journal j, int a, effect_log* log)
{
    if (a == 0)
        return {j, st::noop};
    j.seen.at(j.count++) = a;
    if (a < 100 || !log)
        return {j, st::noop};
    return {j, [log, n = a - 100](const st::context<int>& ctx) {
                std::optional<failing> fail;
                if (log->fail_at)
                    fail.emplace(log->fails, *log->fail_at, false);
                try {
                    ctx.dispatch(n);
                } catch (const std::bad_alloc&) {
                    log->refused = true;
                }
                if (fail)
                    log->failures += fail->failures();
                fail.reset();
                if (!log->refused)
                    log->accepted.push_back(n);
            }};
}

auto recorder(effect_log* log = nullptr)
{
    return [log](journal j, int a) { return record(j, a, log); };
}

// Counts the completions of futures.
struct completions
{
    int count = 0;
    void watch(const st::future& f)
    {
        f.then([this] { ++count; });
    }
};

// Whether `part` is `all` with some elements left out.
bool is_subsequence(const std::vector<int>& part, const std::vector<int>& all)
{
    std::size_t i = 0;
    for (int a : all)
        if (i < part.size() && part[i] == a)
            ++i;
    return i == part.size();
}

// Runs the loop until it has nothing left, through the exceptions leaving
// run(); returns how many did.
std::size_t run_through(asio::io_context& io)
{
    std::size_t exceptions = 0;
    for (;;) {
        io.restart();
        try {
            io.run();
            return exceptions;
        } catch (...) {
            ++exceptions;
        }
    }
}

enum class loop_kind { asio, manual };

struct dispatch_case
{
    const char* name;
    loop_kind loop;
    source fails;
    // Fills the inbox's pooled slots first (with actions the loop has yet
    // to run), so that the dispatch takes a slot from the heap. A dispatch
    // into a store that ran one before allocates nothing else.
    bool past_the_pool;
};

const dispatch_case dispatch_cases[] = {
    {"asio loop, first dispatch", loop_kind::asio, source::operator_new, false},
    {"asio loop, past the pooled slots", loop_kind::asio, source::operator_new, true},
    {"asio loop, Asio's handler memory", loop_kind::asio, source::asio_post, false},
    {"manual loop, first dispatch", loop_kind::manual, source::operator_new, false},
};

} // namespace

// A dispatch whose allocations fail, on the thread that dispatches: one that
// threw is not applied (unless the manual loop was running it), one that
// returned is, and so is the next.
TEST(store_allocation_failure, a_failed_dispatch_leaves_the_store_working)
{
    for (const auto& c : dispatch_cases) {
        SCOPED_TRACE(c.name);
        for_each_allocation([&](std::size_t k) -> std::size_t {
            asio::io_context io;
            std::optional<journal_store> s;
            if (c.loop == loop_kind::asio)
                s.emplace(journal{}, recorder(),
                          st::with_boost_asio_event_loop{executor_for(io, c.fails)});
            else
                s.emplace(journal{}, recorder(), st::with_manual_event_loop{});
            if (c.past_the_pool)
                for (std::size_t i = 0; i < st::detail::inbox<int>::capacity; ++i)
                    s->dispatch(0);
            bool threw = false;
            st::future f;
            std::size_t failures = 0;
            {
                failing fail{c.fails, k, false};
                try {
                    f = s->dispatch(2);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                failures = fail.failures();
            }
            completions done;
            if (!threw)
                done.watch(f);
            done.watch(s->dispatch(3));
            EXPECT_EQ(run_through(io), 0u);
            const auto seen = s->get().list();
            if (!threw) {
                EXPECT_EQ(seen, (std::vector<int>{2, 3}));
            } else if (c.loop == loop_kind::asio) {
                EXPECT_EQ(seen, std::vector<int>{3});
            } else {
                // The manual loop runs the action within the dispatch: one
                // that failed as it ran may have been applied.
                EXPECT_TRUE(seen == std::vector<int>{3} || seen == (std::vector<int>{2, 3}))
                    << testing::PrintToString(seen);
            }
            EXPECT_EQ(done.count, threw ? 1 : 2);
            return failures;
        });
    }
}

namespace {

struct joining_case
{
    const char* name;
    source fails;
    bool every_one_after;
};

const joining_case joining_cases[] = {
    {"operator new, once", source::operator_new, false},
    {"operator new, from then on", source::operator_new, true},
    {"Asio's handler memory, once", source::asio_post, false},
    {"Asio's handler memory, from then on", source::asio_post, true},
};

} // namespace

// An action that arrived while the post for the one before it failed runs
// all the same: at once when the post can be made again, else once memory
// returns, with no other dispatch.
TEST(store_allocation_failure, an_action_joining_a_failed_post_still_runs)
{
    for (const auto& c : joining_cases) {
        SCOPED_TRACE(c.name);
        for_each_allocation([&](std::size_t k) -> std::size_t {
            asio::io_context io;
            auto loop = std::make_shared<joining_loop>(executor_for(io, c.fails));
            journal_store s{journal{}, recorder(), loop};
            bool first_threw = false;
            bool joined = false;
            bool second_threw = false;
            st::future second;
            std::size_t failures = 0;
            loop->join_next_post([&] {
                joined = true;
                try {
                    second = s.dispatch(2);
                } catch (const std::bad_alloc&) {
                    second_threw = true;
                }
            });
            {
                failing fail{c.fails, k, c.every_one_after};
                try {
                    s.dispatch(1);
                } catch (const std::bad_alloc&) {
                    first_threw = true;
                }
                failures = fail.failures();
            }
            loop->join_next_post({});
            const bool second_in = joined && !second_threw;
            completions done;
            if (second_in)
                done.watch(second);
            std::vector<int> expected;
            if (!first_threw)
                expected.push_back(1);
            if (second_in)
                expected.push_back(2);
            EXPECT_EQ(run_through(io), 0u);
            EXPECT_EQ(s.get().list(), expected);
            EXPECT_EQ(done.count, second_in ? 1 : 0);
            done.watch(s.dispatch(3));
            expected.push_back(3);
            EXPECT_EQ(run_through(io), 0u);
            EXPECT_EQ(s.get().list(), expected);
            EXPECT_EQ(done.count, second_in ? 2 : 1);
            return failures;
        });
    }
}

// An effect's dispatch on the loop's thread whose allocations fail: the
// effect sees it throw, the action is not applied, and the store goes on.
TEST(store_allocation_failure, a_failed_dispatch_from_an_effect_leaves_the_store_working)
{
    for (const auto kind : {loop_kind::asio, loop_kind::manual}) {
        SCOPED_TRACE(kind == loop_kind::asio ? "asio loop" : "manual loop");
        for_each_allocation([&](std::size_t k) -> std::size_t {
            asio::io_context io;
            effect_log log;
            std::optional<journal_store> s;
            if (kind == loop_kind::asio)
                s.emplace(journal{}, recorder(&log),
                          st::with_boost_asio_event_loop{io.get_executor()});
            else
                s.emplace(journal{}, recorder(&log), st::with_manual_event_loop{});
            // The effect's dispatch is the store's second: its slot and its
            // future's state are yet to be made.
            log.fail_at = k;
            completions done;
            done.watch(s->dispatch(102));
            EXPECT_EQ(run_through(io), 0u);
            log.fail_at.reset();
            done.watch(s->dispatch(3));
            EXPECT_EQ(run_through(io), 0u);
            std::vector<int> expected{102};
            if (!log.refused)
                expected.push_back(2);
            expected.push_back(3);
            EXPECT_EQ(s->get().list(), expected);
            EXPECT_EQ(log.accepted, log.refused ? std::vector<int>{} : std::vector<int>{2});
            EXPECT_EQ(done.count, 2);
            return log.failures;
        });
    }
}

namespace {

struct loop_thread_case
{
    const char* name;
    source fails;
    // Runs the store once before, so that what it keeps is made already.
    bool warm;
};

const loop_thread_case loop_thread_cases[] = {
    {"operator new, first run", source::operator_new, false},
    {"operator new, after a run", source::operator_new, true},
    {"Asio's handler memory, first run", source::asio_post, false},
};

} // namespace

// Allocations failing on the loop's thread while it runs actions whose
// effects dispatch more (so that the loop reschedules itself), completes
// their futures and lingers: a failure leaves run() as an exception, loses
// at most what it struck (an effect's dispatch, refused, or the action it
// struck, whose future completes all the same), and the store goes on.
TEST(store_allocation_failure, a_failed_allocation_on_the_loop_thread_leaves_run)
{
    for (const auto& c : loop_thread_cases) {
        SCOPED_TRACE(c.name);
        for_each_allocation([&](std::size_t k) -> std::size_t {
            asio::io_context io;
            effect_log log;
            journal_store s{journal{}, recorder(&log),
                            st::with_boost_asio_event_loop{executor_for(io, c.fails)}};
            std::vector<int> all;
            if (c.warm) {
                s.dispatch(101);
                run_through(io);
                all = {101, 1};
            }
            completions done;
            done.watch(s.dispatch(102));
            done.watch(s.dispatch(103));
            std::size_t failures = 0;
            std::size_t exceptions = 0;
            {
                failing fail{c.fails, k, false};
                try {
                    io.restart();
                    io.run();
                } catch (...) {
                    ++exceptions;
                }
                failures = fail.failures();
            }
            exceptions += run_through(io);
            done.watch(s.dispatch(4));
            EXPECT_EQ(run_through(io), 0u);
            for (int a : {102, 103, 2, 3, 4})
                all.push_back(a);
            const auto seen = s.get().list();
            EXPECT_LE(exceptions, failures);
            EXPECT_LE(all.size() - seen.size(), failures);
            EXPECT_TRUE(is_subsequence(seen, all)) << testing::PrintToString(seen);
            EXPECT_EQ(seen.back(), 4);
            EXPECT_EQ(done.count, 3);
            return failures;
        });
    }
}

namespace {

struct asio_loop_case
{
    const char* name;
    source fails;
    // Where allocations fail: in the posts from outside the loop, or on the
    // loop's thread while it runs closures that post more.
    bool on_the_loop;
    bool every_one_after;
};

const asio_loop_case asio_loop_cases[] = {
    {"posting, operator new, once", source::operator_new, false, false},
    {"posting, operator new, from then on", source::operator_new, false, true},
    {"posting, Asio's handler memory, once", source::asio_post, false, false},
    {"running, operator new, once", source::operator_new, true, false},
    {"running, operator new, from then on", source::operator_new, true, true},
    {"running, Asio's handler memory, once", source::asio_post, true, false},
    {"running, Asio's handler memory, from then on", source::asio_post, true, true},
};

} // namespace

// The asio loop alone: a post that throws leaves nothing queued, one that
// returned runs once and in order, and a failure on the loop's thread while
// it reschedules itself or lingers leaves run() with all the rest to run.
TEST(asio_event_loop_allocation_failure, posts_run_once_and_in_order)
{
    for (const auto& c : asio_loop_cases) {
        SCOPED_TRACE(c.name);
        for_each_allocation([&](std::size_t k) -> std::size_t {
            asio::io_context io;
            st::asio_event_loop loop{executor_for(io, c.fails)};
            std::vector<int> ran;
            std::vector<int> posted;
            ran.reserve(64);
            posted.reserve(64);
            // Closures under 10 post another from the loop's thread, as
            // they run.
            auto post = [&](int i) {
                try {
                    loop.post(st::task{[&ran, &loop, &posted, i] {
                        ran.push_back(i);
                        if (i < 10) {
                            loop.post(st::task{[&ran, i] { ran.push_back(10 + i); }});
                            posted.push_back(10 + i);
                        }
                    }});
                    posted.push_back(i);
                } catch (const std::bad_alloc&) {
                }
            };
            std::size_t failures = 0;
            std::size_t exceptions = 0;
            if (c.on_the_loop) {
                post(1);
                post(2);
                failing fail{c.fails, k, c.every_one_after};
                try {
                    io.run();
                } catch (const std::bad_alloc&) {
                    ++exceptions;
                }
                failures = fail.failures();
            } else {
                failing fail{c.fails, k, c.every_one_after};
                post(1);
                post(2);
                failures = fail.failures();
            }
            exceptions += run_through(io);
            post(3);
            EXPECT_EQ(run_through(io), 0u);
            EXPECT_LE(exceptions, failures);
            // In the order their posts returned, and none whose post threw.
            EXPECT_EQ(ran, posted);
            EXPECT_EQ(ran.back(), 13);
            return failures;
        });
    }
}

namespace {

struct persistent_case
{
    const char* name;
    source fails;
    // Runs the store once before, so that what it keeps is made already.
    bool warm;
};

const persistent_case persistent_cases[] = {
    {"operator new, first run", source::operator_new, false},
    {"operator new, after a run", source::operator_new, true},
    {"Asio's handler memory, first run", source::asio_post, false},
    {"Asio's handler memory, after a run", source::asio_post, true},
};

} // namespace

// Every allocation on the loop's thread fails from the k-th on, for a few
// runs of the loop, and then they succeed again: every action dispatched
// before is applied once and in order, so is each one its effect dispatched
// when that dispatch returned (and none whose dispatch threw), and every
// future completes, without another dispatch to carry them.
TEST(store_allocation_failure, every_future_completes_once_allocations_succeed_again)
{
    for (const auto& c : persistent_cases) {
        SCOPED_TRACE(c.name);
        for_each_allocation([&](std::size_t k) -> std::size_t {
            // What became of each dispatch of an effect: 1 returned, 2 threw.
            std::array<int, 16> outcome{};
            // 100 + n dispatches n from its effect, which records how that went
            // without allocating.
            auto reducer = [&outcome](journal j, int a) -> std::pair<journal, st::effect<int>> {
                j.seen.at(j.count++) = a;
                if (a < 100)
                    return {j, st::noop};
                return {j, [&outcome, n = a - 100](const st::context<int>& ctx) {
                            try {
                                ctx.dispatch(n);
                                outcome.at(static_cast<std::size_t>(n)) = 1;
                            } catch (const std::bad_alloc&) {
                                outcome.at(static_cast<std::size_t>(n)) = 2;
                            }
                        }};
            };
            asio::io_context io;
            journal_store s{journal{}, reducer,
                            st::with_boost_asio_event_loop{executor_for(io, c.fails)}};
            // The effects dispatch actions under 10, the others are 10 or more.
            if (c.warm) {
                s.dispatch(10);
                run_through(io);
            }
            const std::vector<int> actions{20, 103, 40, 105, 60, 107, 80, 90};
            completions done;
            for (int a : actions)
                done.watch(s.dispatch(a));
            std::size_t failures = 0;
            {
                failing fail{c.fails, k, true};
                for (int run = 0; run < 3; ++run) {
                    try {
                        io.restart();
                        io.run_for(std::chrono::milliseconds{5});
                    } catch (...) {
                    }
                }
                failures = fail.failures();
            }
            run_through(io);
            EXPECT_EQ(done.count, static_cast<int>(actions.size()));
            std::vector<int> own;
            std::vector<int> accepted;
            if (c.warm)
                own.push_back(10);
            for (int a : actions) {
                own.push_back(a);
                if (a > 100 && outcome.at(static_cast<std::size_t>(a - 100)) == 1)
                    accepted.push_back(a - 100);
            }
            std::vector<int> seen_own;
            std::vector<int> seen_dispatched;
            for (int a : s.get().list())
                (a < 10 ? seen_dispatched : seen_own).push_back(a);
            EXPECT_EQ(seen_own, own) << testing::PrintToString(s.get().list());
            EXPECT_EQ(seen_dispatched, accepted) << testing::PrintToString(s.get().list());
            return failures;
        });
    }
}
