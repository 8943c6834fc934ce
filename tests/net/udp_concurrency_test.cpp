// Sends, cancels, stops and destructions racing one another across the I/O
// threads; the ThreadSanitizer tree runs these. Every coroutine costs that
// tree about as much as a thread, so the counts stay small.
#include "osr/net/udp_client.hpp"
#include "osr/net/udp_server.hpp"

#include "tests/net/udp_peer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");

// Four senders and a canceller share one client, which is destroyed while its sends may be
// unfinished. The second round repeats this with a new client on the same threads.
TEST(udp_concurrency, sends_and_cancels_race_and_destruction_waits_for_them)
{
    osr::test::io_threads threads{4};
    osr::test::udp_peer peer;
    // Counts runs of the writer, not datagrams that arrived; it is never reset between rounds.
    std::atomic<int> written{0};
    for (int round = 0; round < 2; ++round) {
        auto client = std::make_unique<osr::net::udp_client>(threads.io, loopback, peer.port());
        std::atomic<bool> sending{true};
        std::thread canceller([&] {
            while (sending) {
                client->cancel();
                std::this_thread::sleep_for(20us);
            }
        });
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while the threads run.
            senders.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    const std::string text = std::to_string(t) + ":" + std::to_string(i);
                    // The writer takes its own copy of text, which ends with this iteration,
                    // possibly before the writer runs.
                    client->send(loopback, peer.port(),
                                 [text, &written](boost::asio::streambuf& b) {
                                     b.commit(boost::asio::buffer_copy(b.prepare(text.size()),
                                                                       boost::asio::buffer(text)));
                                     ++written;
                                 });
                }
            });
        }
        for (auto& s : senders) {
            s.join();
        }
        // Cleared only after the senders are joined, so cancels overlap the sending. The canceller
        // must be joined before the reset, since it uses the client pointer.
        sending = false;
        canceller.join();
        client.reset();                       // with sends still in flight
        // Four threads times ten sends give 40 a round, so 40 and then 80. A cancelled send still
        // has its writer run.
        EXPECT_EQ(written, 40 * (round + 1)); // every send ran before the wait ended
    }
    int received = 0;
    // Drains the peer until nothing arrives for 20 ms. Cancelled or lost datagrams make the exact
    // number unknown, so only the bounds 1 and 80 are checked.
    while (peer.receive(20ms)) {
        ++received;
    }
    EXPECT_GT(received, 0);
    EXPECT_LE(received, 80);
}

TEST(udp_concurrency, stop_and_run_race_incoming_datagrams)
{
    osr::test::io_threads threads{3};
    const unsigned short port = osr::test::free_udp_port();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        osr::test::udp_peer sender;
        while (flooding) {
            sender.send_to(port, "datagram");
            std::this_thread::sleep_for(50us);
        }
    });
    // The counters are declared outside the server's scope because callbacks may still touch them
    // until its destructor ends.
    std::atomic<int> calls{0};
    std::atomic<int> overlaps{0};
    {
        osr::net::udp_server server(threads.io, std::nullopt, port);
        for (int i = 0; i < 10; ++i) {
            // A new flag for each run, shared with its callback so that it outlives the iteration.
            // An overlap is thus two calls of the same callback at once, not a late call from a
            // stopped run beside the next one.
            auto busy = std::make_shared<std::atomic<bool>>(false);
            server.run([&, busy](boost::asio::streambuf& b) {
                // exchange sets the flag and returns the old value; true means another call is
                // still inside.
                if (busy->exchange(true)) {
                    ++overlaps;
                }
                EXPECT_EQ(b.size(), 8u);
                ++calls;
                busy->store(false);
            });
            // The first loop waits for the flood to arrive.
            for (int wait = 0; i == 0 && calls == 0 && wait < 500; ++wait) {
                // Up to 500 waits of 10 ms, ended by the first call; without it the runs might all
                // be over before any datagram came.
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(1ms);
            server.stop();
        }
        // The last loop stops itself, from inside its callback.
        server.run([&](boost::asio::streambuf&) {
            ++calls;
            server.stop();
        });
        std::this_thread::sleep_for(5ms);
    } // the destructor waits for all 16 loops
    // The flood ends only after the server is gone, so the destructor too is exercised under
    // traffic.
    flooding = false;
    flood.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(calls, 0);
}

TEST(udp_concurrency, destroying_a_server_from_another_thread_mid_callback)
{
    osr::test::io_threads threads{2};
    const unsigned short port = osr::test::free_udp_port();
    osr::test::udp_peer sender;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto server = std::make_unique<osr::net::udp_server>(threads.io, std::nullopt, port);
    server->run([&](boost::asio::streambuf&) {
        inside = true;
        std::this_thread::sleep_for(20ms);
        finished = true;
    });
    // Sends repeatedly, for about a second at most, because a single datagram could be lost.
    for (int i = 0; i < 200 && !inside; ++i) {
        sender.send_to(port, "x");
        std::this_thread::sleep_for(5ms);
    }
    // Without a callback in progress the reset below would prove nothing.
    ASSERT_TRUE(inside);
    // The loop above normally notices the callback within about 5 ms of its 20 ms sleep, so this
    // reset begins while the callback is still running.
    server.reset();
    EXPECT_TRUE(finished); // the destructor outlasted the callback
}

} // namespace
