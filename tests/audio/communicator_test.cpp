/*
 * Sends closures through the queue and the communicator that join the user, real-time and async
 * sides, and checks their order, the room they take, who destroys them and what happens on
 * overflow or an exception. Sending queues a closure; it runs once the receiving side's process
 * function is called, and a batch from the user side has to be published by process_user before
 * process_rt can take it. The communicator tests call these functions by hand on one thread, so
 * the order of the lines is the interleaving under test. Some steps run inside a realtime_scope,
 * which fails on a free.
 */
#include "osr/audio/communicator.hpp"

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/realtime_scope.hpp"

namespace osr::audio {
namespace {

using rt_context = communicator::rt_context;
using user_context = communicator::user_context;
using async_context = communicator::async_context;
using rt_base = detail::function_base<void(rt_context)>;
using test::realtime_scope;

// A closure whose queue entry (header and closure) takes exactly Bytes.
template <std::size_t Bytes> struct sized_closure
{
    static constexpr std::size_t overhead = 16 + sizeof(void*); // link record, closure's vtable
    // With 8-byte pointers the overhead is 24, so sized_closure<32> pads 8 bytes and
    // sized_closure<32752> pads 32728. Bytes below the overhead would wrap around and not compile.
    std::array<char, Bytes - overhead> pad{};
    void operator()(rt_context) {}
};

template <std::size_t Bytes> constexpr std::size_t entry_size()
{
    // Measures the queue's real entry type, so a change in its header breaks the static_asserts
    // below instead of quietly shifting the sizes the test relies on.
    return sizeof(
        detail::poly_queue_entry<rt_base,
                                 detail::function_impl<sized_closure<Bytes>, void(rt_context)>>);
}

TEST(poly_queue, an_entry_fits_only_with_the_end_marker_and_16_bytes_to_spare)
{
    static_assert(entry_size<32752>() == 32752);
    static_assert(entry_size<32768>() == 32768);
    {
        // An entry of 32752 plus 16 bytes fills the 32768 exactly. After it even the smallest
        // closure here, 32 bytes, is refused.
        detail::poly_queue<rt_base> q;
        EXPECT_TRUE(q.push(sized_closure<32752>{}));
        EXPECT_FALSE(q.push(sized_closure<32>{}));
    }
    detail::poly_queue<rt_base> q;
    EXPECT_EQ(q.room(), 32768u);
    // As large as the whole buffer, this entry leaves nothing for the end marker. The refusal must
    // also leave no half-made entry behind, hence the check that the queue is still empty.
    EXPECT_FALSE(q.push(sized_closure<32768>{}));
    EXPECT_TRUE(q.empty());
}

// Copying throws as well as moving, so push fails whichever way it builds its own instance from
// the argument.
struct throws_on_move
{
    throws_on_move() = default;
    throws_on_move(const throws_on_move&) { throw std::runtime_error{"copy"}; }
    throws_on_move(throws_on_move&&) { throw std::runtime_error{"move"}; }
    void operator()(rt_context) {}
};

TEST(poly_queue, a_throwing_construction_leaves_the_queue_unchanged)
{
    detail::poly_queue<rt_base> q;
    std::vector<int> ran;
    ASSERT_TRUE(q.push([&](rt_context) { ran.push_back(1); }));
    // The exception comes while the closure is being built inside the queue. Were the entry linked
    // in before that, run would reach an object that was never constructed, and the push after it
    // would follow a broken link.
    EXPECT_THROW(q.push(throws_on_move{}), std::runtime_error);
    ASSERT_TRUE(q.push([&](rt_context) { ran.push_back(2); }));
    q.run(rt_context{});
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(communicator, user_closures_grow_their_half_and_arrive_in_order)
{
    communicator c;
    std::vector<int> order;
    order.reserve(64);
    // 40 closures of 1 KiB: between 32 and 64 KiB.
    for (int i = 0; i < 40; ++i)
        c.user().send_rt([&order, i, pad = std::array<char, 1000>{}](rt_context) {
            (void)pad;
            order.push_back(i);
        });
    // The queue holds over 40000 bytes here and still reports 65536: the figure is the size of the
    // half being written, not the space left in it.
    EXPECT_EQ(c.user_to_rt_room(), 65536u);
    c.process_user();
    EXPECT_EQ(c.user_to_rt_room(), 32768u); // the other half
    c.process_rt();
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    // Publishing this one swaps the halves again, so the user side is back on the half that grew.
    c.user().send_rt([](rt_context) {});
    c.process_user();
    EXPECT_EQ(c.user_to_rt_room(), 65536u); // a grown half keeps its size
}

TEST(communicator, a_batch_not_yet_taken_holds_back_the_next_one)
{
    communicator c;
    std::vector<char> order;
    order.reserve(8);
    auto send = [&](char x) { c.user().send_rt([&order, x](rt_context) { order.push_back(x); }); };
    send('a');
    c.process_user();
    send('b');
    c.process_user(); // 'a' not taken yet: publishes nothing
    // Joins 'b' in the half that could not be published, so the two travel together later.
    send('c');
    c.process_rt();
    EXPECT_EQ(order, (std::vector<char>{'a'}));
    // A second drain finds nothing new: 'b' and 'c' wait on the user side until another
    // process_user.
    c.process_rt();
    EXPECT_EQ(order, (std::vector<char>{'a'}));
    // The batch with 'a' has been taken by now, so this call can publish 'b' and 'c' in one go.
    c.process_user();
    c.process_rt();
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
}

TEST(communicator, real_time_closures_sent_while_draining_run_in_the_same_drain)
{
    communicator c;
    std::vector<char> order;
    order.reserve(8);
    c.rt().send_rt([&](rt_context rt) {
        order.push_back('a');
        // Queued while the drain is at 'a', this lands behind 'b', which was already waiting, and
        // the same process_rt still reaches it.
        rt.send_rt([&](rt_context) { order.push_back('c'); });
    });
    c.rt().send_rt([&](rt_context) { order.push_back('b'); });
    c.process_rt();
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
}

TEST(communicator, what_user_closures_hold_is_released_on_the_user_side)
{
    communicator c;
    auto held = std::make_shared<std::vector<float>>(1000, 1.f);
    std::weak_ptr<std::vector<float>> watch = held;
    float seen = 0;
    // The init-capture moves the pointer in, which leaves the closure as the only owner. The weak
    // pointer then tells exactly when the closure is destroyed.
    c.user().send_rt([&seen, held = std::move(held)](rt_context) { seen = held->front(); });
    c.process_user();
    {
        realtime_scope rt; // fails on the free, were the closure destroyed here
        c.process_rt();
    }
    EXPECT_EQ(seen, 1.f);
    // The closure has run but still sits in its half, so the vector is alive.
    EXPECT_FALSE(watch.expired());
    c.process_user(); // the half comes back and is cleared here
    EXPECT_TRUE(watch.expired());
}

TEST(communicator, real_time_to_user_goes_through_async)
{
    communicator c;
    int got = 0;
    {
        realtime_scope rt;
        EXPECT_TRUE(c.rt().send_user([&](user_context) { got = 7; }));
        // Hands the queued closure over to the async side; it still needs process_async to forward
        // it and process_user to run it.
        c.process_rt();
    }
    c.process_user();
    EXPECT_EQ(got, 0);
    c.process_async();
    EXPECT_EQ(got, 0);
    c.process_user();
    EXPECT_EQ(got, 7);
}

TEST(communicator, a_full_real_time_queue_is_counted_there_and_logged_by_async)
{
    test::log_capture log;
    communicator c;
    bool ran = false;
    int sent = 0;
    bool user_sent = true;
    {
        realtime_scope rt;
        // Large closures fill the queue until one is refused, which is the first drop.
        while (c.rt().send_async([pad = std::array<char, 1000>{}](async_context) { (void)pad; }))
            ++sent;
        // Small ones use up the gap the large ones left, and the refused one is the second drop.
        // Without this step the send_user below might still fit.
        while (c.rt().send_async([](async_context) {}))
            ++sent;
        // A closure for the user side travels through the same queue to async, so it is refused
        // too: the third drop.
        user_sent = c.rt().send_user([&](user_context) { ran = true; });
    }
    EXPECT_FALSE(user_sent);
    EXPECT_GT(sent, 20);
    EXPECT_EQ(c.drops().rt_to_async, 3u);
    // The real-time side raised only a counter; the text is written by the next process_async.
    EXPECT_FALSE(log.contains("rt_to_async_ message queue full!"));
    c.process_async();
    EXPECT_TRUE(log.contains("error rt_to_async_ message queue full! (3 times)"));
    // Enough rounds for a closure to pass from real time through async to the user, so a dropped
    // one that had been kept somewhere would show up.
    for (int i = 0; i < 3; ++i) {
        c.process_rt();
        c.process_async();
        c.process_user();
    }
    EXPECT_FALSE(ran);

    // The real-time thread's own queue: same rule.
    while (c.rt().send_rt([pad = std::array<char, 1000>{}](rt_context) { (void)pad; }))
        ;
    c.process_async();
    // The line break straight after the text shows that a single drop is logged without a count.
    EXPECT_TRUE(log.contains("error welp! unsafe_message_queue full!\n"));
}

TEST(communicator, a_full_locking_queue_logs_and_drops)
{
    test::log_capture log;
    communicator c;
    int sent = 0;
    while (c.user().send_async([pad = std::array<char, 1000>{}](async_context) { (void)pad; }))
        ++sent;
    EXPECT_GT(sent, 20);
    EXPECT_EQ(c.drops().user_to_async, 1u);
    // Logged by the sending call itself, before any drain, unlike the real-time queues above.
    EXPECT_TRUE(log.contains("error welp! locking_mpsc_message_queue full!"));
    c.process_async();
    EXPECT_TRUE(c.user().send_async([](async_context) {}));
}

TEST(communicator, destruction_destroys_pending_closures_without_running_them)
{
    auto token = std::make_shared<int>(0);
    int ran = 0;
    {
        communicator c;
        c.user().send_rt([&ran, token](rt_context) { ++ran; });
        c.process_user();
        c.user().send_rt([&ran, token](rt_context) { ++ran; });
        c.rt().send_async([&ran, token](async_context) { ++ran; });
        c.process_rt();
        c.user().send_async([&ran, token](async_context) { ++ran; });
        // The local token and four closures make five. The closure that ran counts as well, since
        // it is destroyed only when its half is cleared.
        EXPECT_EQ(token.use_count(), 5);
        // The first closure ran; its half is not cleared yet, the rest are
        // unpublished (user to rt), published and undrained (rt to async)
        // or queued (user to async).
        EXPECT_EQ(ran, 1);
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
} // namespace osr::audio

namespace osr::audio {
namespace {

// A closure that throws, in each queue: it is passed over and the closures
// after it run; where it ran says so in the log (the audio thread counts it,
// and the next async drain logs the count).
TEST(communicator, a_closure_that_throws_is_passed_over_and_logged)
{
    struct row
    {
        const char* name;
        // Queues a closure that throws and then one that records a 1. A plain function pointer is
        // enough because the lambdas in the table capture nothing.
        void (*send)(communicator&, std::vector<int>&);
        const char* logged;
    };
    const row rows[] = {
        {"user to rt",
         [](communicator& c, std::vector<int>& ran) {
             c.user().send_rt([](rt_context) { throw std::runtime_error{"u2rt"}; });
             c.user().send_rt([&ran](rt_context) { ran.push_back(1); });
         },
         "a closure on the audio thread failed"},
        {"rt to rt",
         [](communicator& c, std::vector<int>& ran) {
             c.rt().send_rt([](rt_context) { throw std::runtime_error{"rt2rt"}; });
             c.rt().send_rt([&ran](rt_context) { ran.push_back(1); });
         },
         "a closure on the audio thread failed"},
        {"rt to async",
         [](communicator& c, std::vector<int>& ran) {
             c.rt().send_async([](async_context) { throw std::runtime_error{"rt2async"}; });
             c.rt().send_async([&ran](async_context) { ran.push_back(1); });
         },
         "a queued closure failed: rt2async"},
        {"user to async",
         [](communicator& c, std::vector<int>& ran) {
             c.user().send_async([](async_context) { throw std::runtime_error{"u2async"}; });
             c.user().send_async([&ran](async_context) { ran.push_back(1); });
         },
         "a queued closure failed: u2async"},
        {"async to user",
         [](communicator& c, std::vector<int>& ran) {
             // An int has no what(), so the log can only say that the exception is unknown.
             c.async().send_user([](user_context) { throw 7; });
             c.async().send_user([&ran](user_context) { ran.push_back(1); });
         },
         "a queued closure failed: unknown exception"},
        {"rt to user",
         [](communicator& c, std::vector<int>& ran) {
             c.rt().send_user([](user_context) { throw std::runtime_error{"rt2user"}; });
             c.rt().send_user([&ran](user_context) { ran.push_back(1); });
         },
         "a queued closure failed: rt2user"},
    };
    for (const auto& r : rows) {
        test::log_capture log;
        communicator c;
        std::vector<int> ran;
        r.send(c, ran);
        // The longest way, real time to user, needs two rounds: async forwards in the first and
        // the user side runs in the second. The third would expose a closure that runs or is
        // logged twice.
        for (int round = 0; round < 3; ++round) {
            c.process_user();
            c.process_rt();
            c.process_async();
        }
        EXPECT_EQ(ran, std::vector<int>{1}) << r.name;
        EXPECT_EQ(log.count(r.logged), 1u) << r.name << ": " << log.text();
    }
}

} // namespace
} // namespace osr::audio
