#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "tests/net/https_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"

namespace osr::test {
namespace {

using boost::system::error_code;

constexpr const char* closing_line = "https: closing the connection";

// --- replies ------------------------------------------------------------

struct reply_case
{
    const char* name;
    server_script script;
    std::optional<error_code> error = std::nullopt; // none: the response below comes back
    unsigned status = 0;
    std::string body = {};
    bool server_sees_close_notify = false;
    // The server goes silent, so the request or its closing handshake waits
    // out a deadline: sent with the 200 ms client.
    bool stalls = false;
};

std::vector<reply_case> reply_cases()
{
    return {
        {.name = "error_status_is_a_response",
         .script = {.reply = server_reply::respond, .status = 500, .body = "it broke"},
         .status = 500,
         .body = "it broke",
         .server_sees_close_notify = true},
        {.name = "body_over_limit",
         .script = {.reply = server_reply::huge_body},
         .error = http::error::body_limit},
        {.name = "header_over_limit",
         .script = {.reply = server_reply::huge_header},
         .error = http::error::header_limit},
        {.name = "close_without_answer",
         .script = {.reply = server_reply::close_without_answer},
         .error = http::error::end_of_stream,
         .server_sees_close_notify = true},
        {.name = "close_without_close_notify",
         .script = {.reply = server_reply::close_without_close_notify},
         .error = asio::ssl::error::stream_truncated,
         // The peer has closed its side: no close_notify can come back.
         .stalls = true},
        {.name = "server_that_never_answers_times_out",
         .script = {.reply = server_reply::never_answer},
         .error = asio::error::timed_out,
         .server_sees_close_notify = true,
         .stalls = true},
    };
}

class reply_test : public https_test, public ::testing::WithParamInterface<reply_case>
{
};

TEST_P(reply_test, request_goes_out_as_built_and_the_connection_is_closed)
{
    const auto& c = GetParam();
    tls_test_server server{certs.localhost, c.script};
    auto req = make_request(http::verb::post, "/api/v1/auth/login/", R"({"email":"a@b.c"})");
    const auto expected_bytes = serialised(req);
    log_capture log;

    net::string_response res;
    auto error = failure_of([&](asio::yield_context yield) {
        auto& http = c.stalls ? hasty : client;
        res = http.send_request(req, "localhost", server.port_text(), yield);
    });

    if (c.error) {
        ASSERT_TRUE(error) << "no failure";
        EXPECT_EQ(*error, *c.error) << error->message();
    } else {
        ASSERT_FALSE(error) << error->message();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
    EXPECT_TRUE(log.contains(closing_line)) << log.text();
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, expected_bytes);
    if (c.server_sees_close_notify) {
        EXPECT_TRUE(conns[0].close_notify_received);
    }
}

INSTANTIATE_TEST_SUITE_P(https, reply_test, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(https_test, caller_host_field_and_every_other_field_are_kept)
{
    tls_test_server server{certs.localhost, {}};
    net::string_request req{http::verb::put, "/a/b?c=d%20e", 10};
    req.set(http::field::host, "api.example.test");
    req.set("X-Custom", "1");
    req.set(http::field::content_length, "3"); // not recomputed from the body
    req.body() = "abc";
    const auto expected_bytes = serialised(req);

    run([&](asio::yield_context yield) {
        auto res = client.send_request(req, "localhost", server.port_text(), yield);
        EXPECT_EQ(res.result_int(), 200u);
    });
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, expected_bytes);
}

TEST_F(https_test, ip_address_host_is_checked_against_the_certificate)
{
    tls_test_server server{certs.localhost, {.body = "by address"}};
    run([&](asio::yield_context yield) {
        auto res = client.send_request(make_request(http::verb::get, "/", ""), "127.0.0.1",
                                       server.port_text(), yield);
        EXPECT_EQ(res.body(), "by address");
    });
}

// --- certificates -------------------------------------------------------

struct certificate_case
{
    const char* name;
    tls_identity test_certificates::*identity;
};

class certificate_test : public https_test, public ::testing::WithParamInterface<certificate_case>
{
};

TEST_P(certificate_test, handshake_fails_and_nothing_is_sent)
{
    tls_test_server server{certs.*GetParam().identity, {}};
    log_capture log;
    auto error = failure_of([&](asio::yield_context yield) {
        client.send_request(make_request(http::verb::post, "/", "secret"), "localhost",
                            server.port_text(), yield);
    });
    ASSERT_TRUE(error) << "the handshake passed";
    EXPECT_EQ(error->category(), asio::error::get_ssl_category()) << error->message();
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(error->value())),
              SSL_R_CERTIFICATE_VERIFY_FAILED)
        << error->message();
    EXPECT_FALSE(log.contains(closing_line)) << log.text();

    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_FALSE(conns[0].handshake_done);
    EXPECT_EQ(conns[0].received_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    https, certificate_test,
    ::testing::Values(certificate_case{"wrong_name", &test_certificates::other_name},
                      certificate_case{"untrusted_ca", &test_certificates::foreign},
                      certificate_case{"expired", &test_certificates::expired}),
    [](const auto& info) { return std::string{info.param.name}; });

// --- file bodies --------------------------------------------------------

class file_body_test : public https_test
{
protected:
    std::filesystem::path write_file(std::size_t size)
    {
        auto path = tmp / "body.bin";
        std::ofstream out{path, std::ios::binary};
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>('a' + i % 26));
        return path;
    }

    net::file_request make_file_request(const std::filesystem::path& path)
    {
        net::file_request req{http::verb::put, "/upload/bundle.zip", 11};
        req.set(http::field::content_type, "application/zip");
        error_code ec;
        req.body().open(path.c_str(), boost::beast::file_mode::scan, ec);
        EXPECT_FALSE(ec) << ec.message();
        req.prepare_payload();
        return req;
    }

    std::string file_bytes(const std::filesystem::path& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
};

TEST_F(file_body_test, progress_reports_each_write_then_zero)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{10'000}}) {
        SCOPED_TRACE(size);
        tls_test_server server{certs.localhost, {.body = "stored"}};
        auto path = write_file(size);
        auto req = make_file_request(path);
        const auto expected_bytes = serialised(req.base()) + file_bytes(path);
        std::vector<std::uint64_t> counts;

        run([&](asio::yield_context yield) {
            auto res = client.send_request_file(
                std::move(req), "localhost", server.port_text(),
                [&](std::uint64_t n) { counts.push_back(n); }, yield);
            EXPECT_EQ(res.body(), "stored");
        });

        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts.back(), 0u);
        EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), 1);
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), size);
        for (auto n : counts)
            EXPECT_LE(n, 4096u);
        if (size == 0) {
            EXPECT_EQ(counts, std::vector<std::uint64_t>{0});
        }
        auto conns = server.wait_for_connections(1);
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].received, expected_bytes);
    }
}

TEST_F(file_body_test, empty_progress_callback_raises_after_the_first_piece)
{
    tls_test_server server{certs.localhost, {}};
    auto path = write_file(10'000);
    auto req = make_file_request(path);
    const auto header = serialised(req.base());
    log_capture log;

    EXPECT_THROW(run([&](asio::yield_context yield) {
                     client.send_request_file(std::move(req), "localhost", server.port_text(), {},
                                              yield);
                 }),
                 std::bad_function_call);
    EXPECT_TRUE(log.contains(closing_line)) << log.text();
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, header + file_bytes(path).substr(0, 4096));
}

TEST_F(file_body_test, file_that_shrinks_while_sent_fails_the_write)
{
    tls_test_server server{certs.localhost, {}};
    auto path = write_file(10'000);
    auto req = make_file_request(path);
    std::filesystem::resize_file(path, 100);

    auto error = failure_of([&](asio::yield_context yield) {
        client.send_request_file(
            std::move(req), "localhost", server.port_text(), [](std::uint64_t) {}, yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, http::error::short_read) << error->message();
}

// --- deadlines ----------------------------------------------------------

TEST_F(https_test, steps_wait_thirty_seconds_by_default)
{
    EXPECT_EQ(net::http_client_asio(io, ssl).step_timeout(), 30s);
}

TEST_F(https_test, server_that_never_handshakes_times_out)
{
    tls_test_server server{certs.localhost, {.reply = server_reply::silent_accept}};
    log_capture log;
    auto error = failure_of([&](asio::yield_context yield) {
        hasty.send_request(make_request(http::verb::get, "/", ""), "localhost", server.port_text(),
                           yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, asio::error::timed_out) << error->message();
    EXPECT_FALSE(log.contains(closing_line));
}

TEST_F(https_test, listener_with_a_full_queue_times_out_in_connect)
{
    // A listener that never accepts: once its queue is full, further
    // connection requests go unanswered.
    asio::io_context other;
    asio::ip::tcp::acceptor listener{other, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    listener.listen(0);
    std::vector<asio::ip::tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(other, asio::ip::tcp::v4());
        fillers.back().non_blocking(true);
        auto ep = listener.local_endpoint();
        // Asio's connect would wait for the answer; the queue is never read.
        (void)::connect(fillers.back().native_handle(), ep.data(), ep.size());
    }
    auto error = failure_of([&](asio::yield_context yield) {
        hasty.send_request(make_request(http::verb::get, "/", ""), "127.0.0.1",
                           std::to_string(listener.local_endpoint().port()), yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, asio::error::timed_out) << error->message();
}

TEST_F(https_test, closing_handshake_that_gets_no_answer_is_given_up)
{
    tls_test_server server{certs.localhost, {.answer_close_notify = false}};
    run([&](asio::yield_context yield) {
        hasty.send_request(make_request(http::verb::get, "/", ""), "localhost", server.port_text(),
                           yield);
    });
    // run() returned, so the shutdown ended; the server sees the socket go.
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].close_notify_received);
    EXPECT_TRUE(conns[0].ended);
}

TEST_F(file_body_test, server_that_stops_reading_times_out_in_a_write)
{
    tls_test_server server{certs.localhost, {.reply = server_reply::never_read}};
    auto path = tmp / "big.bin";
    std::ofstream{path};
    std::filesystem::resize_file(path, 16 << 20); // more than the sockets hold
    std::uint64_t sent = 0;
    auto error = failure_of([&](asio::yield_context yield) {
        hasty.send_request_file(
            make_file_request(path), "localhost", server.port_text(),
            [&](std::uint64_t n) { sent += n; }, yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, asio::error::timed_out) << error->message();
    EXPECT_LT(sent, std::uint64_t{16} << 20);
}

// --- network namespaces -------------------------------------------------

// A name server on 127.0.0.1:53 that answers every query with "no such
// name", but only after a delay.
class slow_name_server
{
public:
    explicit slow_name_server(std::chrono::milliseconds delay)
        : socket_{io_, {asio::ip::make_address_v4("127.0.0.1"), 53}}, delay_{delay}
    {
        receive();
        thread_ = std::thread{[this] { io_.run(); }};
    }
    ~slow_name_server()
    {
        asio::post(io_, [this] { socket_.close(); });
        thread_.join();
    }

private:
    void receive()
    {
        auto query = std::make_shared<std::array<unsigned char, 512>>();
        auto from = std::make_shared<asio::ip::udp::endpoint>();
        socket_.async_receive_from(
            asio::buffer(*query), *from, [this, query, from](error_code ec, std::size_t n) {
                if (ec)
                    return;
                if (n >= 12) {
                    (*query)[2] |= 0x80;                           // a response
                    (*query)[3] = ((*query)[3] & 0x70) | 0x80 | 3; // NXDOMAIN
                    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
                    timer->async_wait([this, timer, query, from, n](error_code) {
                        error_code ignored;
                        socket_.send_to(asio::buffer(*query, n), *from, 0, ignored);
                    });
                }
                receive();
            });
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::chrono::milliseconds delay_;
    std::thread thread_;
};

TEST_F(https_test, slow_name_server_times_out_in_resolution)
{
    in_network_namespace([&] {
        use_name_server_on_loopback();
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
        EXPECT_TRUE(error->category() == asio::error::get_netdb_category() ||
                    error->category() == asio::error::get_addrinfo_category())
            << error->category().name() << ": " << error->message();
        EXPECT_FALSE(log.contains(closing_line));
    });
}

TEST_F(https_test, server_on_port_443_inside_a_namespace)
{
    in_network_namespace([&] {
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
