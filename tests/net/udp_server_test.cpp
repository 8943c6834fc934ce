/*
 * Drives a udp_server over loopback and checks the life of its receive loop: run binds the port
 * and starts the loop, the callback gets each datagram in a streambuf, and stop, the destructor or
 * a throwing callback ends it. Callbacks run on the threads of the I/O context and push what they
 * saw into a datagram_queue, where the test thread waits for it. Tests that check single sends
 * first send until one datagram is answered. The last two tests cover the parsing of the multicast
 * hop count and interface texts, with no socket.
 */
#include "osr/net/udp_server.hpp"

#include "tests/net/udp_peer.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using osr::net::udp_server;
using osr::test::datagram_queue;
using osr::test::udp_peer;

// Copies the bytes without consuming them, so a callback that uses this leaves the whole datagram
// in the buffer.
std::string readable(boost::asio::streambuf& b)
{
    std::string s(b.size(), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(s), b.data());
    return s;
}

struct udp_server_fixture : ::testing::Test
{
    // Reads the whole datagram into the queue.
    std::function<void(boost::asio::streambuf&)> collect(datagram_queue& q)
    {
        return [&q](boost::asio::streambuf& b) { q.push(readable(b)); };
    }

    // Sends until the server answers through its queue: the loop's first
    // receive starts on an I/O thread, some time after run() returned.
    std::string send_until_seen(unsigned short port, const std::string& bytes, datagram_queue& q)
    {
        for (int i = 0; i < 100; ++i) {
            peer.send_to(port, bytes);
            if (auto d = q.pop(50ms)) {
                return *d;
            }
        }
        ADD_FAILURE() << "nothing arrived on port " << port;
        return {};
    }

    // Two threads, because one test keeps a callback blocked on one of them while a second loop
    // has to run on the other.
    osr::test::io_threads threads{2};
    udp_peer peer;
    unsigned short port = osr::test::free_udp_port();
};

TEST_F(udp_server_fixture, second_run_is_refused_and_the_first_loop_goes_on)
{
    datagram_queue q;
    udp_server server(threads.io, std::nullopt, port);
    server.run(collect(q));
    try {
        server.run(collect(q));
        FAIL() << "second run accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "already running!");
    }
    EXPECT_EQ(send_until_seen(port, "one", q), "one");
    peer.send_to(port, "two");
    EXPECT_EQ(q.pop(), "two");
}

TEST_F(udp_server_fixture, datagrams_arrive_whole_and_alone)
{
    datagram_queue q;
    udp_server server(threads.io, std::nullopt, port);
    server.run(collect(q));
    send_until_seen(port, "first", q);

    peer.send_to(port, "");
    EXPECT_EQ(q.pop(), ""); // an empty datagram still reaches the callback
    peer.send_to(port, std::string(20000, 'x'));
    // The callback sees at most 16384 bytes. The other 3616 of the 20000 are dropped and do not
    // turn up as a datagram of their own: the next pop gives "after".
    EXPECT_EQ(q.pop(), std::string(16384, 'x'));
    peer.send_to(port, "after");
    EXPECT_EQ(q.pop(), "after");
}

TEST_F(udp_server_fixture, what_a_callback_leaves_unread_is_discarded)
{
    datagram_queue q;
    udp_server server(threads.io, std::nullopt, port);
    server.run([&q](boost::asio::streambuf& b) {
        q.push(readable(b));
        // 90 of the 100 bytes stay in the buffer. Were they kept, the next pop would give them in
        // front of "bbbb".
        b.consume(10); // reads 10 bytes of the datagram only
    });
    send_until_seen(port, "warm", q);
    peer.send_to(port, std::string(100, 'a'));
    EXPECT_EQ(q.pop(), std::string(100, 'a'));
    peer.send_to(port, "bbbb");
    EXPECT_EQ(q.pop(), "bbbb");
}

TEST_F(udp_server_fixture, stop_then_run_binds_again_and_the_destructor_waits_for_both_loops)
{
    datagram_queue first, second;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first_returned{false};
    auto server = std::make_unique<udp_server>(threads.io, std::nullopt, port);
    server->run([&](boost::asio::streambuf& b) {
        first.push(readable(b));
        released.wait(); // still inside the callback when the server stops
        first_returned = true;
    });
    // The push comes before the wait in the callback, so this returns while the first loop is
    // still held there.
    send_until_seen(port, "to first", first);
    server->stop();
    server->run(collect(second));
    EXPECT_EQ(send_until_seen(port, "to second", second), "to second");

    // The destructor is expected to block, so it runs on a thread of its own; release must be set
    // before get(), or both sides would wait forever.
    auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    destroyed.get();
    EXPECT_TRUE(first_returned);
    EXPECT_EQ(first.size(), 0u); // the first loop took nothing after stop
}

TEST_F(udp_server_fixture, stop_inside_the_callback_ends_the_loop)
{
    // With nothing pending, the loop's next receive fails at once on the
    // closed socket; the loop must end there instead of retrying forever
    // (the destructor would then never return).
    datagram_queue q;
    std::atomic<int> calls{0};
    std::optional<udp_server> server;
    server.emplace(threads.io, std::nullopt, port);
    server->run([&](boost::asio::streambuf& b) {
        ++calls;
        q.push(readable(b));
        // Runs on the loop's own thread: a stop that waited for the loop to end would wait for
        // itself.
        server->stop();
    });
    send_until_seen(port, "stop", q);
    peer.send_to(port, "late");
    server.reset();
    EXPECT_EQ(calls, 1);
    // The port is free again, and a new server binds it.
    udp_server next(threads.io, std::nullopt, port);
    next.run(collect(q));
    EXPECT_EQ(send_until_seen(port, "again", q), "again");
}

TEST(udp_server, stop_before_the_first_receive_ends_the_loop)
{
    boost::asio::io_context io; // not running yet: the loop has not begun
    datagram_queue q;
    std::optional<udp_server> server;
    server.emplace(io, std::nullopt, osr::test::free_udp_port());
    server->run([&q](boost::asio::streambuf& b) { q.push(readable(b)); });
    server->stop();
    std::thread runner([&io] { io.run(); }); // returns once the loop has ended
    // This waits for the loop to end, which takes a thread in io.run(); hence the runner starts
    // first.
    server.reset();
    runner.join();
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(udp_server_fixture, bind_conflict_leaves_it_idle_and_run_works_again)
{
    datagram_queue q;
    udp_server server(threads.io, std::nullopt, port);
    {
        // Closes at the end of this block, which frees the port for the second run.
        udp_peer holder(port); // no address reuse
        try {
            server.run(collect(q));
            FAIL() << "bind on a held port accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::address_in_use) << e.what();
        }
    }
    server.run(collect(q));
    EXPECT_EQ(send_until_seen(port, "bound", q), "bound");
}

TEST_F(udp_server_fixture, callback_exception_ends_the_loop_and_is_logged)
{
    osr::test::log_capture log;
    std::atomic<int> calls{0};
    udp_server server(threads.io, std::nullopt, port);
    server.run([&calls](boost::asio::streambuf&) {
        ++calls;
        throw std::runtime_error("callback failed");
    });
    for (int i = 0; i < 100 && calls == 0; ++i) {
        peer.send_to(port, "x");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(calls, 1);
    // The I/O threads carry on: a posted task still runs.
    std::promise<void> ran;
    boost::asio::post(threads.io, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    // The socket is still open, so a loop that had survived could take this within the 20 ms and
    // raise the count to 2.
    peer.send_to(port, "y");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains("error udp receive loop on port " + std::to_string(port) +
                             " ended by an exception: callback failed"))
        << log.text();
    // The socket stays open until stop.
    EXPECT_THROW(server.run([](boost::asio::streambuf&) {}), std::runtime_error);
    // The ended loop still counts as running until stop(), after which run() binds anew.
    server.stop();
    datagram_queue q;
    server.run(collect(q));
    EXPECT_EQ(send_until_seen(port, "fresh", q), "fresh");
}

TEST_F(udp_server_fixture, empty_callback_ends_the_loop_at_the_first_datagram)
{
    osr::test::log_capture log;
    udp_server server(threads.io, std::nullopt, port);
    // Calling an empty std::function throws std::bad_function_call, so the first datagram takes
    // the same path as a callback that throws.
    server.run({});
    for (int i = 0; i < 100 && !log.contains("ended by an exception"); ++i) {
        peer.send_to(port, "x");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(log.contains("bad_function_call")) << log.text();
}

TEST(udp_server, a_flood_of_queued_datagrams_does_not_hold_the_thread)
{
    osr::test::io_threads threads{1}; // the loop and the task share one thread
    const unsigned short port = osr::test::free_udp_port();
    std::atomic<int> calls{0};
    std::promise<void> first;
    udp_server server(threads.io, std::nullopt, port);
    server.run([&](boost::asio::streambuf&) {
        // Only the first call may set the promise: a second set_value would throw and end the
        // loop.
        if (calls++ == 0) {
            first.set_value();
        }
        // At 1 ms a call the 150 datagrams take at least 150 ms, which keeps the queue from
        // draining before the task is posted.
        std::this_thread::sleep_for(1ms);
    });
    udp_peer peer;
    auto started = first.get_future();
    while (started.wait_for(10ms) != std::future_status::ready) {
        peer.send_to(port, "x");
    }
    for (int i = 0; i < 150; ++i) {
        peer.send_to(port, "queued");
    }
    std::promise<int> ran;
    // Taken before the post, so the difference may count one call that ends a run and then a full
    // run of 16 ahead of the task: 1 + 16 = 17.
    const int before = calls.load();
    boost::asio::post(threads.io, [&] { ran.set_value(calls.load()); });
    auto at = ran.get_future();
    ASSERT_EQ(at.wait_for(5s), std::future_status::ready);
    // A run of queued datagrams is 16 long; the task waited one run at most,
    // not for the 150 in the queue.
    EXPECT_LE(at.get() - before, 17);
}

TEST(udp_server, destroying_one_that_never_ran_returns_at_once)
{
    boost::asio::io_context io; // never run
    // The constructor does not bind, as the bind conflict test shows, so port 9 is not touched.
    // With no loop started, the destructor has nothing to wait for.
    udp_server server(io, std::nullopt, 9);
    server.stop();
}

TEST(udp_server, hop_count_text_takes_its_leading_integer)
{
    struct row
    {
        const char* text;
        std::optional<int> hops;
    };
    // Leading blanks and a sign are taken and text after the digits is ignored, so " 7x" gives 7.
    // There is no range check here, 300 and -1 pass; a number that does not fit an int gives
    // nullopt, not the nearest limit.
    for (const auto& r :
         {row{nullptr, std::nullopt}, row{"", std::nullopt}, row{"abc", std::nullopt},
          row{" 7x", 7}, row{"300", 300}, row{"-1", -1}, row{"+12", 12}, row{"\t 0", 0},
          row{"2147483647", std::numeric_limits<int>::max()}, row{"2147483648", std::nullopt},
          row{"-99999999999", std::nullopt}, row{"99999999999999999999999", std::nullopt}}) {
        SCOPED_TRACE(r.text ? r.text : "(unset)");
        EXPECT_EQ(osr::net::detail::parse_multicast_hops(r.text), r.hops);
    }
}

TEST(udp_server, interface_text_must_be_a_dotted_quad)
{
    EXPECT_EQ(osr::net::detail::parse_multicast_interface("127.0.0.1"),
              boost::asio::ip::make_address_v4("127.0.0.1"));
    // 127.1 is a short form that some parsers accept, and ::1 is a valid address but not IPv4. The
    // cast gives the list one element type, on which nullptr and the literals would not agree.
    for (const char* bad :
         {static_cast<const char*>(nullptr), "", "lo", "eth0", "127.1", "256.0.0.1", "::1"}) {
        EXPECT_EQ(osr::net::detail::parse_multicast_interface(bad), std::nullopt)
            << (bad ? bad : "(unset)");
    }
}

} // namespace
