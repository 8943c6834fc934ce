/*
 * Checks the UDP client against real sockets on loopback. A send returns before its work is done:
 * the writer fills the buffer later, on a thread that runs the I/O context, and the destructor
 * waits for what is outstanding. The tests therefore observe results through a receiving peer, the
 * captured log or the end of the destructor. The context must keep running, or start running, for
 * a client to be destroyed.
 */
#include "osr/net/udp_client.hpp"

#include "tests/net/udp_peer.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using osr::net::udp_client;
using osr::test::udp_peer;

const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");

// Makes a writer that owns its text, since it may run after the caller's string is gone. Only the
// bytes copied are committed.
auto text_writer(std::string s)
{
    return [s = std::move(s)](boost::asio::streambuf& out) {
        out.commit(boost::asio::buffer_copy(out.prepare(s.size()), boost::asio::buffer(s)));
    };
}

TEST(udp_client, each_send_goes_to_its_own_destination)
{
    // Declared first and so destroyed last: the client's destructor needs these threads to finish
    // its sends.
    osr::test::io_threads threads;
    udp_peer a, b;
    udp_client client(threads.io, loopback, a.port());
    EXPECT_EQ(client.port(), a.port());
    EXPECT_EQ(client.address(), loopback);
    client.send(loopback, a.port(), text_writer("to a"));
    client.send(loopback, b.port(), text_writer("to b"));
    EXPECT_EQ(a.receive(), "to a");
    EXPECT_EQ(b.receive(), "to b");
}

TEST(udp_client, a_failed_send_ends_quietly_and_later_sends_work)
{
    osr::test::log_capture log;
    osr::test::io_threads threads;
    udp_peer peer;
    udp_client client(threads.io, loopback, peer.port());
    // Broadcast without SO_BROADCAST: the system refuses the send.
    client.send(boost::asio::ip::address_v4::broadcast(), peer.port(), text_writer("refused"));
    client.cancel();
    client.send(loopback, peer.port(), text_writer("after"));
    EXPECT_EQ(peer.receive(), "after");
    // Nothing reached the threads that run the context.
    std::promise<void> ran;
    // If the failed send had thrown out of the context's run, this handler might never be called.
    boost::asio::post(threads.io, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    // The trace line is written on another thread, so allow it up to about half a second.
    for (int i = 0; i < 100 && !log.contains("failed"); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(log.contains("trace udp send to 255.255.255.255:" + std::to_string(peer.port()) +
                             " failed"))
        << log.text();
}

TEST(udp_client, a_throwing_writer_is_logged_and_sends_nothing)
{
    osr::test::log_capture log;
    std::optional<osr::test::io_threads> threads;
    threads.emplace();
    udp_peer peer;
    {
        udp_client client(threads->io, loopback, peer.port());
        client.send(loopback, peer.port(),
                    [](boost::asio::streambuf&) { throw std::runtime_error("no bytes"); });
    } // the destructor waited for the send
    // Needs no polling, unlike the test above: the send has ended, log line included.
    EXPECT_TRUE(log.contains("error udp send ended by an exception: no bytes")) << log.text();
    EXPECT_EQ(peer.receive(50ms), std::nullopt);
}

TEST(udp_client, destruction_waits_for_sends_in_flight)
{
    boost::asio::io_context io; // the sends cannot start until it runs
    udp_peer peer;
    auto client = std::make_unique<udp_client>(io, loopback, peer.port());
    for (int i = 0; i < 3; ++i) {
        client->send(loopback, peer.port(), text_writer("n" + std::to_string(i)));
    }
    // Runs on a thread of its own because the destructor blocks until the context runs, which this
    // thread has yet to arrange.
    auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
    std::thread runner([&io] { io.run(); });
    // Once the sends are finished the context runs out of work, so run returns and the join below
    // can end.
    destroyed.get();
    runner.join();
    // Only the number of datagrams is checked, not their order.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(peer.receive().has_value());
    }
}

} // namespace
