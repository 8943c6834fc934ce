/*
 * Runs the messenger's update on hand-built message lists and compares the texts and states that
 * come out, then follows one cancellation through a real store and thread pool. The replace,
 * append and dismiss cases go through apply, which also demands that no work follows from the
 * action. Cancelling is checked by calling update directly for an index past the end, and through
 * the store for a running job that reports back over a promise.
 */
#include "osr/model/app/messenger.hpp"

#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace osr::model;
namespace st = osr::store;
using osr::util::uuid_for;
using osr::util::work_tag;

message msg(int kind, std::string text, std::string id = {})
{
    return message{kind, std::move(text), {}, std::move(id), 0.0f, {}};
}

messenger apply(messenger m, messenger_action a)
{
    auto [next, effect] = update(std::move(m), std::move(a));
    EXPECT_TRUE(effect.is_noop());
    return next;
}

messenger list_of(std::vector<message> ms)
{
    // Puts the messages straight into the state, because update would let a later one replace an
    // earlier one with the same id, and the duplicate-id case needs both.
    messenger m;
    for (auto& x : ms)
        m.messages = m.messages.push_back(std::move(x));
    return m;
}

std::vector<std::string> texts(const messenger& m)
{
    std::vector<std::string> out;
    for (const auto& x : m.messages)
        out.push_back(x.text);
    return out;
}

TEST(messenger, message_with_an_id_replaces_its_slot_in_place)
{
    auto m = list_of({msg(1, "a", "x"), msg(0, "b"), msg(1, "c", "y")});
    m = apply(m, msg(0, "a2", "x"));
    EXPECT_EQ(texts(m), (std::vector<std::string>{"a2", "b", "c"}));
    // The kind goes from 1 to 0 along with the text, so the message is swapped and not just
    // reworded.
    EXPECT_EQ(m.messages[0].kind, 0);
    m = apply(m, msg(2, "new", "z"));
    EXPECT_EQ(texts(m), (std::vector<std::string>{"a2", "b", "c", "new"}));
}

TEST(messenger, every_message_sharing_the_id_is_replaced)
{
    auto m = list_of({msg(1, "a", "x"), msg(0, "b"), msg(1, "c", "x")});
    m = apply(m, msg(0, "d", "x"));
    EXPECT_EQ(texts(m), (std::vector<std::string>{"d", "b", "d"}));
}

TEST(messenger, message_without_id_always_appends)
{
    auto m = apply(apply(messenger{}, msg(0, "same")), msg(0, "same"));
    EXPECT_EQ(m.messages.size(), 2u);
}

TEST(messenger, dismissals)
{
    const auto m = list_of(
        {msg(0, "n1"), msg(1, "act", "a"), msg(0, "n2", "b"), msg(2, "job", "j"), msg(7, "odd")});
    EXPECT_EQ(apply(m, dismiss_message_by_id_action{"nobody"}), m);
    EXPECT_EQ(texts(apply(m, dismiss_message_by_id_action{"b"})),
              (std::vector<std::string>{"n1", "act", "job", "odd"}));
    // The empty id matches the messages without one.
    EXPECT_EQ(texts(apply(m, dismiss_message_by_id_action{""})),
              (std::vector<std::string>{"act", "n2", "job"}));
    // The list has five entries, so index 5 is the first one out of range.
    EXPECT_EQ(apply(m, dismiss_message_at_index_action{m.messages.size()}), m);
    EXPECT_EQ(texts(apply(m, dismiss_message_at_index_action{1})),
              (std::vector<std::string>{"n1", "n2", "job", "odd"}));
    // Kinds 1 and 2 stay; kind 0 goes with or without an id, and so does 7.
    EXPECT_EQ(texts(apply(m, dismiss_all_action{})), (std::vector<std::string>{"act", "job"}));
}

TEST(messenger, cancel_past_the_end_does_nothing)
{
    const auto m = list_of({msg(0, "n")});
    auto [next, effect] = update(m, cancel_at_index_action{1});
    EXPECT_EQ(next, m);
    EXPECT_TRUE(effect.is_noop());
}

TEST(messenger, cancel_at_index_cancels_the_job_and_keeps_the_message)
{
    // Declared ahead of the store, which refers to it, so the pool is destroyed after the store.
    osr::util::thread_pool_workers pool{1};
    st::store<messenger_action, messenger, st::deps<osr::util::workers&>> store{
        messenger{}, update, st::with_manual_event_loop{},
        st::make_deps(std::ref(static_cast<osr::util::workers&>(pool)))};

    const uuid_for<work_tag> work{0x1234, 0x5678};
    std::promise<bool> seen;
    pool.post(work, [&](osr::util::cancellation_token token) {
        // The time limit lets the job end and report false when no cancellation comes, so the test
        // fails rather than hangs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!token.is_cancelled() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        seen.set_value(token.is_cancelled());
    });

    auto job = msg(2, "Working", "w");
    // Ties the message to the task posted above, which carries the same id.
    job.work_id = work;
    store.dispatch(msg(0, "before"));
    store.dispatch(job);
    const auto listed = store.get();
    store.dispatch(cancel_at_index_action{1});
    EXPECT_TRUE(seen.get_future().get());
    EXPECT_EQ(store.get(), listed);
    // A message without a job names no work: nothing to cancel, no failure.
    store.dispatch(cancel_at_index_action{0});
    EXPECT_EQ(store.get(), listed);
}

} // namespace
