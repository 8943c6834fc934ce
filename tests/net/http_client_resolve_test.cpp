// The HTTPS client in a network namespace of its own: name resolution and
// the default port.
#include <array>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/net/https_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"

namespace osr::test {
namespace {

using boost::system::error_code;

// --- network namespaces -------------------------------------------------

// A name server on 127.0.0.1:53 that answers every query with "no such
// name", but only after a delay.
class slow_name_server
{
public:
    // Binds before the thread starts, so a query sent as soon as the constructor returns finds the
    // port taken. The first receive is queued before run(), which would otherwise find no work and
    // return at once.
    explicit slow_name_server(std::chrono::milliseconds delay)
        : socket_{io_, {asio::ip::make_address_v4("127.0.0.1"), 53}}, delay_{delay}
    {
        receive();
        thread_ = std::thread{[this] { io_.run(); }};
    }
    ~slow_name_server()
    {
        // The close is posted so that only the I/O thread touches the socket. It aborts the
        // waiting receive, whose handler returns without queuing another, and run() then ends. A
        // reply still on its timer keeps run() going, so join() can take up to the delay.
        asio::post(io_, [this] { socket_.close(); });
        thread_.join();
    }

private:
    void receive()
    {
        // Each receive has its own buffer and sender address, because the next one is queued while
        // this reply still waits on its timer.
        auto query = std::make_shared<std::array<unsigned char, 512>>();
        auto from = std::make_shared<asio::ip::udp::endpoint>();
        socket_.async_receive_from(
            asio::buffer(*query), *from, [this, query, from](error_code ec, std::size_t n) {
                if (ec)
                    return;
                // A DNS header is 12 bytes; anything shorter is dropped. The query is turned into
                // its own reply, keeping its ID and question: flag bytes 01 20 become 81 A3.
                if (n >= 12) {
                    (*query)[2] |= 0x80;                           // a response
                    (*query)[3] = ((*query)[3] & 0x70) | 0x80 | 3; // NXDOMAIN
                    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
                    // The handler holds the timer, which would otherwise be destroyed, and its
                    // wait cancelled, as soon as this block ends.
                    timer->async_wait([this, timer, query, from, n](error_code) {
                        error_code ignored;
                        socket_.send_to(asio::buffer(*query, n), *from, 0, ignored);
                    });
                }
                // Queued again at once, not after the reply, so several queries can be delayed
                // side by side.
                receive();
            });
    }

    // Declared first because the socket is built on it.
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::chrono::milliseconds delay_;
    std::thread thread_;
};

// The 600 ms answer comes well after hasty's 200 ms limit, so the deadline must end the request
// while the name is still being looked up. No connection exists yet, hence no closing line in the
// log.
TEST_F(https_test, slow_name_server_times_out_in_resolution)
{
    in_network_namespace([&] {
        use_name_server_on_loopback();
        // A fatal assertion in a helper leaves only that helper, so the test has to stop itself
        // here.
        if (HasFatalFailure())
            return;
        slow_name_server dns{600ms};
        log_capture log;
        auto error = failure_of([&](asio::yield_context yield) {
            hasty.send_request(make_request(http::verb::get, "/", ""), "slow.invalid", "443",
                               yield);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, asio::error::timed_out) << error->message();
        EXPECT_FALSE(log.contains(closing_line));
    });
}

TEST_F(https_test, unknown_host_fails_in_resolution_without_closing)
{
    in_network_namespace([&] {
        log_capture log;
        auto error = failure_of([&](asio::yield_context yield) {
            client.send_request(make_request(http::verb::get, "/", ""), "x.invalid", "443", yield);
        });
        ASSERT_TRUE(error);
        // Asio spreads resolver errors over two categories, and either one shows that the lookup
        // failed.
        EXPECT_TRUE(error->category() == asio::error::get_netdb_category() ||
                    error->category() == asio::error::get_addrinfo_category())
            << error->category().name() << ": " << error->message();
        EXPECT_FALSE(log.contains(closing_line));
    });
}

TEST_F(https_test, server_on_port_443_inside_a_namespace)
{
    in_network_namespace([&] {
        // Ports below 1024 normally need privilege to bind, which is why this test runs inside the
        // namespace.
        tls_test_server server{certs.localhost, {.body = "on 443"}, 443};
        run([&](asio::yield_context yield) {
            auto res = client.send_request(make_request(http::verb::get, "/", ""), "localhost",
                                           "443", yield);
            EXPECT_EQ(res.body(), "on 443");
        });
    });
}

} // namespace
} // namespace osr::test
