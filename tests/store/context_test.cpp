#include "osr/store/store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace st = osr::store;

namespace {

// A two-level action tree as the application's reducers use.
struct load_action
{
    std::string path;
};
struct save_action
{
    std::string path;
};
using document_action = std::variant<load_action, save_action>;
struct message_action
{
    std::string text;
};
struct status_action
{
    bool playing = false;
};
using app_action = std::variant<document_action, message_action, status_action>;

struct workers
{
    int posted = 0;
};
struct client
{
};
struct app_dirs
{
    std::string config_dir;
};
struct session_params
{
    int id = 0;
};

using app_deps = st::deps<workers&, client&, st::dep::opt<app_dirs>, st::dep::opt<session_params>>;

// A recording context: every dispatched action lands in `seen`.
struct recorder
{
    std::vector<app_action> seen;
    st::manual_event_loop loop;

    st::context<app_action, app_deps> context(workers& w, client& c,
                                              std::optional<app_dirs> dirs = std::nullopt)
    {
        auto dispatch = [this](app_action a) { seen.push_back(std::move(a)); };
        if (dirs)
            return {dispatch, loop, st::make_deps(std::ref(w), std::ref(c), *dirs)};
        return {dispatch, loop, st::make_deps(std::ref(w), std::ref(c))};
    }
};

} // namespace

// Each action of a narrower context reaches the wide one wrapped into the
// alternative that takes it, through as many levels of variants as it needs.
TEST(context, narrows_to_a_subset_of_actions_and_wraps_what_it_dispatches)
{
    workers w;
    client cl;
    recorder r;
    auto wide = r.context(w, cl);

    st::context<st::actions<document_action, status_action>, st::deps<workers&>> sub = wide;
    st::context<load_action> leaf = sub;
    st::context<message_action> messages = wide;

    leaf.dispatch(load_action{"a.osr"});
    sub.dispatch(status_action{true});
    sub.dispatch(save_action{"b.osr"}); // a leaf of one of the context's own actions
    messages.dispatch(message_action{"hi"});

    ASSERT_EQ(r.seen.size(), 4u);
    EXPECT_EQ(std::get<load_action>(std::get<document_action>(r.seen[0])).path, "a.osr");
    EXPECT_TRUE(std::get<status_action>(r.seen[1]).playing);
    EXPECT_EQ(std::get<save_action>(std::get<document_action>(r.seen[2])).path, "b.osr");
    EXPECT_EQ(std::get<message_action>(r.seen[3]).text, "hi");
    EXPECT_EQ(&sub.get<workers>(), &w);
    EXPECT_EQ(&leaf.loop(), &r.loop);
}

// What converts and what does not, checked at compile time.
static_assert(std::is_convertible_v<st::context<app_action, app_deps>, st::context<load_action>>);
static_assert(std::is_convertible_v<st::context<app_action, app_deps>,
                                    st::context<message_action, st::deps<st::dep::opt<app_dirs>>>>);
static_assert(!std::is_convertible_v<st::context<message_action>, st::context<app_action>>);
static_assert(!std::is_convertible_v<st::context<app_action, st::deps<workers&>>,
                                     st::context<app_action, st::deps<client&>>>);
// An optional entry cannot satisfy a required one.
static_assert(!std::is_convertible_v<st::context<app_action, st::deps<st::dep::opt<workers>>>,
                                     st::context<app_action, st::deps<workers&>>>);

TEST(deps, required_and_optional_entries)
{
    workers w;
    client c;
    app_deps without = st::make_deps(std::ref(w), std::ref(c));
    app_deps with = st::make_deps(std::ref(w), std::ref(c), app_dirs{"/etc/osr"});

    without.get<workers>().posted = 3;
    EXPECT_EQ(w.posted, 3);
    EXPECT_FALSE(without.has<app_dirs>());
    EXPECT_TRUE(with.has<app_dirs>());
    EXPECT_EQ(with.get<app_dirs>().config_dir, "/etc/osr");
    try {
        (void)without.get<app_dirs>();
        FAIL();
    } catch (const st::missing_dependency_error& e) {
        // Named, so that a host sees which one its store lacks.
        EXPECT_EQ(std::string{e.what()},
                  "missing dependency in lager::deps: " + st::dependency_name<app_dirs>());
        EXPECT_TRUE(std::string{e.what()}.ends_with("app_dirs")) << e.what();
    }
    EXPECT_THROW((void)with.get<session_params>(), std::runtime_error);

    // Narrowing keeps what it names; an owned entry is shared, not copied.
    st::deps<st::dep::opt<app_dirs>> dirs_only = with;
    EXPECT_EQ(&dirs_only.get<app_dirs>(), &with.get<app_dirs>());
    st::deps<> none = with;
    (void)none;
}

namespace {

// An effect in the shape of the settings save: it needs the optional
// directories and fails before doing anything without them.
using settings_effect = st::effect<message_action, st::deps<st::dep::opt<app_dirs>>>;

settings_effect save_settings_effect()
{
    return [](const auto& ctx) {
        const auto& dirs = ctx.template get<app_dirs>();
        return ctx.dispatch(message_action{"saved to " + dirs.config_dir});
    };
}

struct app_model
{
    int changes = 0;
    std::vector<std::string> messages;
    bool operator==(const app_model&) const = default;
};

using app_effect = st::effect<app_action, app_deps>;

std::pair<app_model, app_effect> update_app(app_model m, app_action a)
{
    if (auto* msg = std::get_if<message_action>(&a)) {
        m.messages.push_back(msg->text);
        return {std::move(m), st::noop};
    }
    ++m.changes;
    return {std::move(m), save_settings_effect()}; // converted to the store's effect type
}

} // namespace

TEST(effect, a_missing_optional_dependency_reaches_dispatch_and_the_state_change_stays)
{
    workers w;
    client c;
    st::store<app_action, app_model, app_deps> s{app_model{}, update_app,
                                                 st::with_manual_event_loop{},
                                                 st::make_deps(std::ref(w), std::ref(c))};
    try {
        s.dispatch(status_action{true});
        FAIL();
    } catch (const st::missing_dependency_error& e) {
        // Named, so that a host sees which one its store lacks.
        EXPECT_EQ(std::string{e.what()},
                  "missing dependency in lager::deps: " + st::dependency_name<app_dirs>());
        EXPECT_TRUE(std::string{e.what()}.ends_with("app_dirs")) << e.what();
    }
    EXPECT_EQ(s.get().changes, 1);
    EXPECT_TRUE(s.get().messages.empty());

    st::store<app_action, app_model, app_deps> with_dirs{
        app_model{}, update_app, st::with_manual_event_loop{},
        st::make_deps(std::ref(w), std::ref(c), app_dirs{"/cfg"})};
    with_dirs.dispatch(status_action{true});
    EXPECT_EQ(with_dirs.get().messages, (std::vector<std::string>{"saved to /cfg"}));
}

TEST(effect, void_effects_noop_and_sequences)
{
    workers w;
    client c;
    recorder r;
    auto ctx = r.context(w, c);

    app_effect nothing = st::noop;
    EXPECT_TRUE(nothing.is_noop());
    EXPECT_FALSE(nothing(ctx).valid());

    std::vector<std::string> order;
    st::promise first_done;
    app_effect first = [&](const st::context<app_action, app_deps>& cx) {
        order.push_back("first");
        auto [p, f] = st::promise::with_loop(cx.loop());
        first_done = p;
        return f;
    };
    st::effect<message_action> second = [&](const auto& cx) {
        order.push_back("second");
        cx.dispatch(message_action{"after first"});
    };
    st::effect<status_action> third = [&](const auto&) { order.push_back("third"); };

    app_effect all = st::sequence(first, second, third);
    bool all_done = false;
    all(ctx).then([&] { all_done = true; });
    EXPECT_EQ(order, (std::vector<std::string>{"first"}));
    first_done();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(all_done);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(std::get<message_action>(r.seen[0]).text, "after first");

    // Sequencing with a no-op gives back the other effect.
    auto same = st::sequence(nothing, first);
    order.clear();
    same(ctx);
    EXPECT_EQ(order, (std::vector<std::string>{"first"}));
}
