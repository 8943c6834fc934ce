/*
 * Exercises the graph of values behind readers: states and sensors at the roots, nodes derived
 * from them with map and with, and watchers attached to either. A set on an automatic state, or a
 * commit of a transactional one, first brings the derived nodes up to date and then calls the
 * watchers of nodes whose value changed. A sensor takes its value from a function when created and
 * again at each commit. A watch lasts as long as its connection, so the tests keep connections in
 * named variables. The last tests cover constants and readers or writers with no node behind them.
 */
#include "osr/store/constant.hpp"
#include "osr/store/cursor.hpp"
#include "osr/store/sensor.hpp"
#include "osr/store/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace st = osr::store;

namespace {

// Records what watchers saw, in order.
struct journal
{
    std::vector<std::string> entries;
    void add(std::string e) { entries.push_back(std::move(e)); }
};

struct point
{
    int x = 0;
    int y = 0;
    bool operator==(const point&) const = default;
};

} // namespace

TEST(state, automatic_set_propagates_and_notifies_at_once)
{
    st::state<int, st::automatic_tag> s{1};
    auto doubled = s.map([](int v) { return v * 2; });
    std::vector<int> seen;
    auto c = doubled.watch([&](int v) { seen.push_back(v); });
    s.set(5);
    EXPECT_EQ(doubled.get(), 10);
    EXPECT_EQ(seen, (std::vector<int>{10}));
}

TEST(state, transactional_set_waits_for_commit)
{
    st::state<int> s{1};
    auto doubled = s.map([](int v) { return v * 2; });
    int calls = 0;
    auto c = s.watch([&] { ++calls; });
    s.set(2);
    EXPECT_EQ(s.get(), 1);
    // Derived nodes follow the committed value, so this is still 1 * 2 although 2 is pending.
    EXPECT_EQ(doubled.get(), 2);
    EXPECT_EQ(calls, 0);
    st::commit(s);
    EXPECT_EQ(s.get(), 2);
    EXPECT_EQ(doubled.get(), 4);
    EXPECT_EQ(calls, 1);
}

// Every node of a joint commit has its new value before the first watcher runs,
// and the watchers run per argument, each node's own before its children's.
TEST(state, joint_commit_propagates_all_then_notifies_in_argument_order)
{
    st::state<int> a{0};
    st::state<int> b{0};
    auto a_child = a.map([](int v) { return v + 100; });
    auto sum = st::with(a, b).map([](int x, int y) { return x + y; });
    journal j;
    auto ca = a.watch([&](int v) {
        // Reading b and sum from within a's watcher shows whether the rest of the graph is settled
        // by then.
        j.add("a=" + std::to_string(v) + " b=" + std::to_string(b.get()) +
              " sum=" + std::to_string(sum.get()));
    });
    auto cac = a_child.watch([&](int v) { j.add("a_child=" + std::to_string(v)); });
    auto cs = sum.watch([&](int v) { j.add("sum=" + std::to_string(v)); });
    auto cb = b.watch([&](int v) { j.add("b=" + std::to_string(v)); });

    a.set(1);
    b.set(2);
    // Argument order decides here, not the order of the sets or watches: b comes first, then its
    // child sum, then a and a_child. Although sum hangs below both states, it is reported once,
    // under b.
    st::commit(b, a);
    EXPECT_EQ(j.entries,
              (std::vector<std::string>{"b=2", "sum=3", "a=1 b=2 sum=3", "a_child=101"}));
}

TEST(state, equal_values_notify_nobody)
{
    st::state<point, st::automatic_tag> s{point{1, 2}};
    auto x = s[&point::x];
    int state_calls = 0;
    int x_calls = 0;
    auto c1 = s.watch([&] { ++state_calls; });
    auto c2 = x.watch([&] { ++x_calls; });

    s.set(point{1, 2}); // same value
    EXPECT_EQ(state_calls, 0);
    // The whole point differs, so the state's watcher runs, but the member x is still 1 and its
    // watcher stays quiet.
    s.set(point{1, 3}); // x unchanged
    EXPECT_EQ(state_calls, 1);
    EXPECT_EQ(x_calls, 0);

    st::state<int> t{7};
    int t_calls = 0;
    auto c3 = t.watch([&] { ++t_calls; });
    t.set(8);
    // The commit compares the pending 7 with the committed 7, so the 8 in between goes unnoticed.
    t.set(7); // back to the committed value before the commit
    st::commit(t);
    EXPECT_EQ(t_calls, 0);
}

TEST(state, nan_always_notifies)
{
    // NaN does not compare equal to itself, so the check that silences unchanged values cannot
    // hold, and both sets notify.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    st::state<double, st::automatic_tag> s{nan};
    int calls = 0;
    auto c = s.watch([&](double v) {
        EXPECT_TRUE(std::isnan(v));
        ++calls;
    });
    s.set(nan);
    s.set(nan);
    EXPECT_EQ(calls, 2);
}

TEST(watch, connection_detaches_when_destroyed)
{
    st::state<int, st::automatic_tag> s{0};
    int calls = 0;
    {
        auto c = s.watch([&] { ++calls; });
        s.set(1);
    }
    s.set(2);
    EXPECT_EQ(calls, 1);

    auto c = s.watch([&] { ++calls; });
    // Moving hands the watch over: it still counts the set to 3, and disconnecting through the new
    // owner stops it before the set to 4.
    st::connection moved = std::move(c);
    s.set(3);
    moved.disconnect();
    s.set(4);
    EXPECT_EQ(calls, 2);
}

TEST(watch, connection_keeps_a_derived_node_alive)
{
    st::state<int, st::automatic_tag> s{1};
    std::vector<int> seen;
    st::connection c;
    {
        // The reader r ends with this block, leaving the connection to keep the mapped node
        // computing.
        auto r = s.map([](int v) { return -v; });
        c = r.watch([&](int v) { seen.push_back(v); });
    }
    s.set(2);
    EXPECT_EQ(seen, (std::vector<int>{-2}));
}

// Watchers that add and drop watches, and build readers, while they are called.
TEST(watch, watchers_may_change_the_watches_while_notified)
{
    st::state<int, st::automatic_tag> s{0};
    std::vector<st::connection> extra;
    std::vector<st::reader<int>> derived;
    int late_calls = 0;
    st::connection self;
    auto c = s.watch([&](int v) {
        extra.push_back(s.watch([&] { ++late_calls; }));
        derived.push_back(s.map([](int x) { return x + 1; }));
        if (v == 2)
            self.disconnect();
    });
    // The first watcher captures self by reference, so it finds this connection when v is 2 and
    // drops it in the middle of that notification.
    self = s.watch([&] {});
    s.set(1);
    EXPECT_EQ(late_calls, 0); // added during the notification: called from the next change on
    s.set(2);
    // The watch added during the first change runs now, while the one added during this change
    // waits, which makes one call.
    EXPECT_EQ(late_calls, 1);
    EXPECT_EQ(derived.back().get(), 3);
    // Drops both added watches. The set to 3 adds another, which is not called for that same
    // change, so the count stays at 1.
    extra.clear();
    s.set(3);
    EXPECT_EQ(late_calls, 1);
}

// In a diamond a -> (b, c) -> d the bottom node is computed once per change,
// only from settled parents, so its watchers never see a mixed value.
TEST(derived, diamond_recomputes_once_without_glitches)
{
    st::state<int, st::automatic_tag> a{1};
    auto b = a.map([](int v) { return v * 10; });
    auto c = a.map([](int v) { return v * 100; });
    std::vector<std::pair<int, int>> computed;
    auto d = st::with(b, c).map([&](int x, int y) {
        computed.emplace_back(x, y);
        return x + y;
    });
    std::vector<int> seen;
    auto conn = d.watch([&](int v) { seen.push_back(v); });
    // Forgets what was computed while the graph was built, so that only the work caused by the
    // next set is counted.
    computed.clear();
    a.set(2);
    // One pair, 2 * 10 and 2 * 100. An update from a half-settled graph would add a mixed pair
    // such as {20, 100}.
    EXPECT_EQ(computed, (std::vector<std::pair<int, int>>{{20, 200}}));
    EXPECT_EQ(seen, (std::vector<int>{220}));
}

TEST(derived, deep_chain_notifies_parents_before_children)
{
    st::state<int, st::automatic_tag> s{0};
    auto r1 = s.map([](int v) { return v + 1; });
    auto r2 = r1.map([](int v) { return v + 1; });
    journal j;
    // Watches are attached from the bottom up, so the expected order can come only from the graph
    // and not from the order of attaching.
    auto c2 = r2.watch([&] { j.add("r2"); });
    auto c1 = r1.watch([&] { j.add("r1"); });
    auto c0 = s.watch([&] { j.add("s"); });
    s.set(1);
    EXPECT_EQ(j.entries, (std::vector<std::string>{"s", "r1", "r2"}));
}

TEST(derived, five_parents)
{
    st::state<int, st::automatic_tag> a{1}, b{2}, c{3}, d{4}, e{5};
    auto r = st::with(a, b, c, d, e).map([](int v, int w, int x, int y, int z) {
        // Each parent fills its own decimal digit, so a swapped or stale argument shows in the
        // result: changing e from 5 to 9 alters only the last digit.
        return v * 10000 + w * 1000 + x * 100 + y * 10 + z;
    });
    EXPECT_EQ(r.get(), 12345);
    e.set(9);
    EXPECT_EQ(r.get(), 12349);
}

TEST(derived, a_throwing_computation_reaches_the_setter_and_the_graph_recovers)
{
    st::state<int, st::automatic_tag> s{1};
    auto r = s.map([](int v) {
        if (v < 0)
            throw std::runtime_error{"negative"};
        return v;
    });
    auto r2 = r.map([](int v) { return v * 2; });
    // The exception thrown while r recomputes leaves through set itself. The next set must still
    // reach r2 through r, giving 4 * 2 = 8.
    EXPECT_THROW(s.set(-1), std::runtime_error);
    s.set(4);
    EXPECT_EQ(r2.get(), 8);
}

TEST(sensor, pulls_at_creation_and_at_every_commit)
{
    int source = 3;
    int pulls = 0;
    st::sensor sen{[&] {
        ++pulls;
        return source;
    }};
    EXPECT_EQ(sen.get(), 3);
    EXPECT_EQ(pulls, 1);
    int calls = 0;
    auto c = sen.watch([&] { ++calls; });
    // This pulls again and gets 3, equal to the held value, so the watcher is not called.
    st::commit(sen); // unchanged
    EXPECT_EQ(calls, 0);
    source = 4;
    // Changing the source alone has no effect, since get() returns the value last pulled.
    EXPECT_EQ(sen.get(), 3);
    st::commit(sen);
    EXPECT_EQ(sen.get(), 4);
    EXPECT_EQ(calls, 1);
    // One pull at creation and one for each of the two commits; reading and watching add none.
    EXPECT_EQ(pulls, 3);
}

// A state and a sensor published together, as a processor's commit does.
TEST(sensor, joint_commit_with_a_state)
{
    st::state<int> status{0};
    double position = 0.0;
    st::sensor<double> pos{[&] { return position; }};
    journal j;
    auto c1 = status.watch(
        [&](int s) { j.add("status " + std::to_string(s) + " at " + std::to_string(pos.get())); });
    auto c2 = pos.watch([&](double p) { j.add("pos " + std::to_string(p)); });
    status.set(1);
    // Must change before the commit, which pulls it. The status watcher runs first, yet already
    // reads 2.5 through pos, because both nodes are updated before either is notified.
    position = 2.5;
    st::commit(status, pos);
    EXPECT_EQ(j.entries, (std::vector<std::string>{"status 1 at 2.500000", "pos 2.500000"}));
}

TEST(constant, holds_its_value)
{
    st::reader<std::string> r = st::constant{std::string{"fixed"}};
    EXPECT_EQ(r.get(), "fixed");
    EXPECT_EQ(r.map([](const std::string& s) { return s.size(); }).get(), 5u);
    auto c = st::make_constant(3);
    EXPECT_EQ(*c, 3);
}

TEST(reader, without_a_node_throws)
{
    // A default reader has no node: valid() reports that, while get, watch and map throw instead
    // of returning something empty.
    st::reader<int> r;
    EXPECT_FALSE(r.valid());
    try {
        (void)r.get();
        // Reached only if get() returns normally, which would otherwise let the test pass
        // unnoticed.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Accessing uninitialized reader");
    }
    EXPECT_THROW((void)r.watch([] {}), std::runtime_error);
    EXPECT_THROW((void)r.map([](int v) { return v; }), std::runtime_error);
    EXPECT_THROW((void)st::with(r, r).map([](int a, int b) { return a + b; }), std::runtime_error);

    st::writer<int> w;
    try {
        w.set(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        // Writers have a message of their own, so the text is compared and not just the exception
        // type.
        EXPECT_STREQ(e.what(), "Accessing uninitialized writer");
    }
}
