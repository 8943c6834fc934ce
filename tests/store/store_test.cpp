/*
 * Drives the store with small models whose reducers, watchers and effects write down what they
 * did, then compares those journals with the expected order. An action goes through the reducer,
 * then the watchers, then the action's effect, and the future returned by dispatch completes last.
 * With the manual event loop this happens inside the outermost dispatch, so checks follow it
 * directly; with the Boost.Asio loop nothing runs until the test calls io.run(). Reducers and
 * effects capture the test's locals by reference, so those locals are declared before the store
 * that uses them.
 */
#include "osr/store/store.hpp"

#include "osr/store/asio_event_loop.hpp"
#include "osr/store/state.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace st = osr::store;

namespace {

struct increment_action
{
};
struct add_action
{
    int amount = 0;
};
// Stands for a reduction that fails: update_counter throws when it meets one.
struct fail_action
{
};
using counter_action = std::variant<increment_action, add_action, fail_action>;

struct counter
{
    int value = 0;
    bool operator==(const counter&) const = default;
};

// Works on its own copies of the model and the action, so a throw discards only the copy and
// leaves the caller's counter as it was.
counter update_counter(counter c, counter_action a)
{
    std::visit(
        [&](const auto& act) {
            using T = std::decay_t<decltype(act)>;
            // T is the bare alternative, with const and the reference stripped by decay. The final
            // else takes whatever is not named above, so an alternative added to counter_action
            // would throw until it gets a branch of its own.
            if constexpr (std::is_same_v<T, increment_action>)
                ++c.value;
            else if constexpr (std::is_same_v<T, add_action>)
                c.value += act.amount;
            else
                throw std::runtime_error{"reducer failed"};
        },
        a);
    return c;
}

using counter_store = st::store<counter_action, counter>;

} // namespace

TEST(store, dispatch_updates_the_model_and_notifies_readers)
{
    counter_store s{counter{}, update_counter, st::with_manual_event_loop{}};
    auto value = s[&counter::value];
    // Collects what the reader reports. The starting 0 must not show up here, since only changes
    // after watch are expected.
    std::vector<int> seen;
    auto c = value.watch([&](int v) { seen.push_back(v); });
    // This future is kept across the second dispatch, to be used only after its action has long
    // finished.
    auto f = s.dispatch(increment_action{});
    s.dispatch(add_action{5});
    EXPECT_EQ(s.get().value, 6);
    // One entry for each dispatch: 0 + 1 gives 1, then 1 + 5 gives 6.
    EXPECT_EQ(seen, (std::vector<int>{1, 6}));
    bool done = false;
    // The future is already complete, so then must run the continuation within this call; nothing
    // later in the test would run it.
    f.then([&] { done = true; });
    EXPECT_TRUE(done);
}

TEST(store, reducer_exceptions_reach_the_dispatching_caller)
{
    // Starts from 3 rather than 0, so that a model reset by the failure could be told from one
    // left alone.
    counter_store s{counter{3}, update_counter, st::with_manual_event_loop{}};
    int calls = 0;
    auto c = s.watch([&] { ++calls; });
    try {
        s.dispatch(fail_action{});
        // Reached only if dispatch swallowed the exception; FAIL also leaves the test at once.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "reducer failed");
    }
    // The failed action must leave no trace: the model keeps its value and the watcher is not
    // called.
    EXPECT_EQ(s.get().value, 3);
    EXPECT_EQ(calls, 0);
    // Shows that the loop is not stuck as busy after the throw: the next action is reduced at
    // once, 3 + 1 = 4.
    s.dispatch(increment_action{});
    EXPECT_EQ(s.get().value, 4);
}

// The manual loop has no other thread to hand work to, so async throws a logic_error instead of
// running the closure.
TEST(manual_event_loop, async_is_refused)
{
    st::manual_event_loop loop;
    try {
        loop.async([] {});
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "manual_event_loop does not support async()");
    }
}

// A closure that throws leaves the loop idle; what it had queued stays and
// runs with the next post.
TEST(manual_event_loop, a_throwing_closure_keeps_the_rest_queued)
{
    st::manual_event_loop loop;
    std::vector<int> order;
    // The inner post comes while the loop is busy, so its closure is queued and 1 is recorded
    // before 2. The exception then leaves through the outer post.
    EXPECT_THROW(loop.post([&] {
        loop.post([&] { order.push_back(2); });
        order.push_back(1);
        throw std::runtime_error{"boom"};
    }),
                 std::runtime_error);
    // The closure that records 2 is still waiting: the throw neither ran it nor dropped it.
    EXPECT_EQ(order, (std::vector<int>{1}));
    // This post finds the older closure ahead of its own, so 2 is recorded before 3, both before
    // post returns.
    loop.post([&] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

namespace {

// A store whose reducer logs and whose effects dispatch, to watch the order
// of nested work on the manual loop.
struct log_model
{
    std::vector<std::string> log;
    bool operator==(const log_model&) const = default;
};
struct log_action
{
    std::string name;
    std::vector<std::string> then_dispatch; // dispatched by the action's effect
};
using log_deps = st::deps<>;
using log_effect = st::effect<log_action, log_deps>;

// Logs the action, then returns an effect that dispatches each name in then_dispatch in turn.
// Those actions carry an empty list and so get the noop effect, which ends the chain after one
// level.
std::pair<log_model, log_effect> update_log(log_model m, log_action a)
{
    m.log.push_back("reduce " + a.name);
    if (a.then_dispatch.empty())
        return {std::move(m), st::noop};
    // The names are copied into the closure because a is a parameter of update_log and is gone by
    // the time the effect runs.
    return {std::move(m), [next = a.then_dispatch](const st::context<log_action>& ctx) {
                for (const auto& n : next)
                    ctx.dispatch(log_action{n, {}});
            }};
}

} // namespace

// A dispatch from a watcher or an effect runs after the current action (its
// notification and effect included) and before the outermost dispatch returns.
TEST(store, nested_dispatches_run_in_order_before_the_outer_dispatch_returns)
{
    st::store<log_action, log_model> s{log_model{}, update_log, st::with_manual_event_loop{}};
    std::vector<std::string> journal;
    // Only the outer action makes the watcher dispatch; without that condition each notification
    // would cause another one, without end.
    auto c = s.watch([&](const log_model& m) {
        journal.push_back("notify " + m.log.back());
        if (m.log.back() == "reduce outer")
            s.dispatch(log_action{"from watcher", {}});
    });
    // While outer is handled, its watcher queues one action and then its effect queues two more.
    // The queue is first in, first out, so the watcher's action is reduced ahead of both from the
    // effect.
    s.dispatch(log_action{"outer", {"from effect 1", "from effect 2"}});
    EXPECT_EQ(s.get().log,
              (std::vector<std::string>{"reduce outer", "reduce from watcher",
                                        "reduce from effect 1", "reduce from effect 2"}));
    // Each action is notified before the next is reduced, so log.back() names the action just
    // handled and no two changes are merged into one notification.
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "notify reduce outer", "notify reduce from watcher",
                           "notify reduce from effect 1", "notify reduce from effect 2"}));
}

TEST(store, effects_run_after_the_model_is_updated_and_notified)
{
    std::vector<std::string> journal;
    // The effect needs the store, but the reducer that makes the effect must exist before the
    // store does. The pointer closes that circle and has to be set before the first dispatch.
    counter_store* self = nullptr;
    auto reducer = [&](counter c, counter_action a) {
        c = update_counter(c, a);
        // The closure refers only to journal and self, which belong to the test; c and a are the
        // reducer's parameters and would be dangling when the effect runs.
        return std::pair{c, st::effect<counter_action>{[&](const auto&) {
                             journal.push_back("effect sees " + std::to_string(self->get().value));
                         }}};
    };
    counter_store s{counter{}, reducer, st::with_manual_event_loop{}};
    self = &s;
    auto c =
        s.watch([&](const counter& m) { journal.push_back("notify " + std::to_string(m.value)); });
    s.dispatch(increment_action{});
    // The effect reads 1, not 0, so the new model was in place before it ran, and the watcher had
    // already been told.
    EXPECT_EQ(journal, (std::vector<std::string>{"notify 1", "effect sees 1"}));
}

// The future of a dispatch completes once the effect's own future completed.
TEST(store, dispatch_future_waits_for_the_effect_future)
{
    // Receives the promise made inside the effect, so that the test decides when the effect counts
    // as finished.
    st::promise pending;
    auto reducer = [&](counter c, counter_action a) {
        c = update_counter(c, a);
        return std::pair{c, st::effect<counter_action>{[&](const st::context<counter_action>& ctx) {
                             // The pair is tied to the store's own loop; the promise goes out to
                             // the test and the returned future is what the dispatch has to wait
                             // for.
                             auto [p, f] = st::promise::with_loop(ctx.loop());
                             pending = p;
                             return f;
                         }}};
    };
    counter_store s{counter{}, reducer, st::with_manual_event_loop{}};
    bool done = false;
    s.dispatch(increment_action{}).then([&] { done = true; });
    // The action has been reduced and its effect has returned, yet the dispatch's future stays
    // open because the effect's future does.
    EXPECT_FALSE(done);
    // Completing the promise runs the waiting continuation on the manual loop before this call
    // returns.
    pending();
    EXPECT_TRUE(done);
}

namespace {

// Where an action throws.
enum class thrower { reducer, watcher, effect, continuation };

struct throwing_case
{
    const char* name;
    thrower where;
    bool asio;
};

// Pairs each of the four throwing places with each of the two loops, eight cases in all.
const throwing_case throwing_cases[] = {
    {"reducer, manual loop", thrower::reducer, false},
    {"watcher, manual loop", thrower::watcher, false},
    {"effect, manual loop", thrower::effect, false},
    {"continuation of the effect's future, manual loop", thrower::continuation, false},
    {"reducer, asio loop", thrower::reducer, true},
    {"watcher, asio loop", thrower::watcher, true},
    {"effect, asio loop", thrower::effect, true},
    {"continuation of the effect's future, asio loop", thrower::continuation, true},
};

} // namespace

// The future of an action whose reducer, watcher, effect or effect's
// continuation throws completes all the same, while the exception leaves
// the loop (with the manual loop, the dispatch that ran it); the store goes
// on. Action 1 throws; 10 dispatches it from its effect, which keeps its
// future.
TEST(store, the_future_of_a_throwing_action_completes)
{
    for (const auto& c : throwing_cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        int completed = 0;
        const auto count = [&] { ++completed; };
        // The model is the sum of the actions reduced so far. Action 10 dispatches 1 from its
        // effect, 1 throws at the place under test, and any other action is simply added.
        auto reducer = [&](int m, int a) -> std::pair<int, st::effect<int>> {
            if (a == 10)
                return {m + a, [&](const st::context<int>& ctx) { ctx.dispatch(1).then(count); }};
            if (a != 1)
                return {m + a, st::noop};
            // The watcher case takes the default branch: its reduction succeeds and the throw
            // comes from the watcher registered below.
            switch (c.where) {
            case thrower::reducer:
                throw std::runtime_error{"thrown"};
            case thrower::effect:
                return {m + a, [](const st::context<int>&) { throw std::runtime_error{"thrown"}; }};
            case thrower::continuation:
                return {m + a, [](const st::context<int>& ctx) {
                            // The promise is completed before then is attached, so the failure
                            // comes from the continuation and not from the effect's own body.
                            auto [p, f] = st::promise::with_loop(ctx.loop());
                            p();
                            return f.then([] { throw std::runtime_error{"thrown"}; });
                        }};
            default:
                return {m + a, st::noop};
            }
        };
        std::optional<st::store<int, int>> s;
        if (c.asio)
            s.emplace(0, reducer, st::with_boost_asio_event_loop{io.get_executor()});
        else
            s.emplace(0, reducer, st::with_manual_event_loop{});
        // The model is 11 only after 10 and 1 have been added, so the watcher throws for action 1
        // and not for 10 or 2.
        auto watch = s->watch([&](int m) {
            if (c.where == thrower::watcher && m == 11)
                throw std::runtime_error{"thrown"};
        });
        int thrown = 0;
        // Runs a step and then the io_context until both end without a throw. An exception from
        // either is counted and the loop goes round again, so work still queued on the io_context
        // gets done. The restart is needed because a stopped io_context returns from run at once.
        const auto run = [&](std::function<void()> step) {
            for (;;) {
                io.restart();
                try {
                    step();
                    io.run();
                    return;
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "thrown");
                    ++thrown;
                    // The step has been taken already; repeating it would dispatch the same action
                    // twice.
                    step = [] {};
                }
            }
        };
        run([&] { s->dispatch(10).then(count); });
        run([&] { s->dispatch(2).then(count); });
        // One throw in all, so dispatching 2 afterwards does not meet the same exception again.
        EXPECT_EQ(thrown, 1);
        // The manual loop's dispatch of 10 threw, and returned no future.
        EXPECT_EQ(completed, c.asio ? 3 : 2);
        // The sum is 0 + 10 + 1 + 2 = 13. A throwing reducer yields no new model, so its 1 is
        // missing and 12 is left; in the other cases the model was stored before the throw.
        EXPECT_EQ(s->get(), c.where == thrower::reducer ? 12 : 13);
    }
}

namespace {

struct derived_store : counter_store
{
    derived_store() : counter_store{counter{10}, update_counter, st::with_manual_event_loop{}} {}
    int doubled() const { return get().value * 2; }
};

} // namespace

TEST(store, serves_as_a_public_base_class)
{
    derived_store s;
    // The context accepts only increment_action, one alternative of the store's variant, and is
    // made from the derived object through its public base.
    st::context<increment_action> ctx = s;
    ctx.dispatch(increment_action{});
    // The action reaches the base's model: (10 + 1) * 2 = 22.
    EXPECT_EQ(s.doubled(), 22);
}

// The context is created from the store in an inner block and used after that block has destroyed
// it. Dispatching must then return a future that is not valid, rather than reach for the dead
// store.
TEST(store, contexts_outliving_their_store_dispatch_nothing)
{
    std::optional<st::context<counter_action>> ctx;
    {
        counter_store s{counter{}, update_counter, st::with_manual_event_loop{}};
        ctx.emplace(s);
    }
    auto f = ctx->dispatch(increment_action{});
    EXPECT_FALSE(f.valid());
}

// A store destroyed by one of its own effects (on the loop's thread): that
// action finishes, and is the last; what it dispatched before and after,
// and what other contexts dispatch later, does not run.
TEST(store, a_store_destroyed_by_its_own_effect_runs_no_more_actions)
{
    for (const bool asio : {false, true}) {
        SCOPED_TRACE(asio ? "asio loop" : "manual loop");
        boost::asio::io_context io;
        std::vector<int> reduced;
        // Held in an optional so that the effect can destroy the store with reset while the loop
        // is still running its action.
        std::optional<st::store<int, int>> s;
        bool effect_ended = false;
        auto reducer = [&](int m, int a) -> std::pair<int, st::effect<int>> {
            reduced.push_back(a);
            if (a != 1)
                return {m + a, st::noop};
            return {m + a, [&](const st::context<int>& ctx) {
                        // Queued behind the action under way, so it is still waiting when the
                        // store goes; its absence from reduced shows it was dropped.
                        ctx.dispatch(2);
                        s.reset();
                        EXPECT_FALSE(ctx.dispatch(3).valid());
                        effect_ended = true;
                    }};
        };
        if (asio)
            s.emplace(0, reducer, st::with_boost_asio_event_loop{io.get_executor()});
        else
            s.emplace(0, reducer, st::with_manual_event_loop{});
        // Taken while the store exists, since s is empty after the first action and the later
        // dispatch needs another way in.
        const st::context<int> ctx = *s;
        ctx.dispatch(1);
        io.run();
        EXPECT_TRUE(effect_ended);
        EXPECT_FALSE(ctx.dispatch(4).valid());
        // Gives anything the late dispatch might have posted a chance to run, so that it would
        // show up in reduced.
        io.restart();
        io.run();
        EXPECT_EQ(reduced, std::vector<int>{1});
    }
}

namespace {

struct timeline_action
{
    int grow = 0;
};
struct cache_action
{
};
using player_action = std::variant<timeline_action, cache_action>;
struct player_model
{
    int timeline = 0;
    int cache_actions = 0;
    bool operator==(const player_model&) const = default;
};

// Each kind of action touches its own field, so the test can tell from the model which kinds
// arrived.
player_model update_player(player_model m, player_action a)
{
    if (auto* t = std::get_if<timeline_action>(&a))
        m.timeline += t->grow;
    else
        ++m.cache_actions;
    return m;
}

// Takes a context of its own actions and a reader, as the players do.
struct follower
{
    // Narrower than the context passed to the constructor: of the two kinds of action accepted
    // there, this one keeps timeline_action alone.
    st::context<timeline_action> ctx;
    st::reader<int> timeline;
    st::connection watch;
    std::vector<int> seen;

    follower(st::context<st::actions<timeline_action, cache_action>> c, st::reader<int> t)
        : ctx{c}, timeline{std::move(t)}
    {
        // The closure holds this, so the follower has to stay at the same address while the watch
        // is connected.
        watch = timeline.watch([this](int v) {
            seen.push_back(v);
            // Ends the chain: values 1 and 2 each dispatch another step, and 3 does not.
            if (v < 3)
                ctx.dispatch(timeline_action{1}); // runs before the outer dispatch returns
        });
    }
};

// The order of the bases matters. The store is built first, so the follower's constructor can
// already take a context and a reader from it.
struct player : st::store<player_action, player_model>, follower
{
    player()
        : st::store<player_action, player_model>{player_model{}, update_player,
                                                 st::with_manual_event_loop{}},
          follower{*this, (*this)[&player_model::timeline]}
    {
    }
};

} // namespace

TEST(store, a_class_with_the_store_as_base_hands_out_its_context_and_readers)
{
    player p;
    // One dispatch from outside becomes three: the watcher sees 1 and 2 and adds a step each time,
    // so the timeline stands at 3 when this returns.
    p.dispatch(timeline_action{1});
    EXPECT_EQ(p.get().timeline, 3);
    EXPECT_EQ(p.seen, (std::vector<int>{1, 2, 3}));
    p.dispatch(cache_action{});
    EXPECT_EQ(p.get().cache_actions, 1);
}
