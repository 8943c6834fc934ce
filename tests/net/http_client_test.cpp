// The HTTPS client against the loopback server: replies, the request as
// built, and the server's certificate.
#include <cstdint>
#include <functional>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "tests/net/https_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::test {
namespace {

using boost::system::error_code;

// --- replies ------------------------------------------------------------

struct reply_case
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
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

// Designated initializers must follow the order of the members. A case that leaves out error
// expects a response, and one that leaves out server_sees_close_notify makes no claim about it.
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

// Sends one POST for each case, then checks both ends: the caller's error or response, and what
// the server recorded. The TLS handshake succeeds in each case, so the closing line and the full
// request are expected even where the reply fails.
TEST_P(reply_test, request_goes_out_as_built_and_the_connection_is_closed)
{
    const auto& c = GetParam();
    tls_test_server server{certs.localhost, c.script};
    auto req = make_request(http::verb::post, "/api/v1/auth/login/", R"({"email":"a@b.c"})");
    // Taken before the request is sent, as the reference for the server's record. make_request
    // sets no Host field, so equal bytes also show that none was added on the way.
    const auto expected_bytes = serialised(req);
    log_capture log;

    net::string_response res;
    auto error = failure_of([&](asio::yield_context yield) {
        // The stalling cases would hold the 10 s client for its whole deadline; hasty gives up
        // after 200 ms.
        auto& http = c.stalls ? hasty : client;
        res = http.send_request(req, "localhost", server.port_text(), yield);
    });

    if (c.error) {
        // Must be fatal, since the next line dereferences the optional.
        ASSERT_TRUE(error) << "no failure";
        EXPECT_EQ(*error, *c.error) << error->message();
    } else {
        ASSERT_FALSE(error) << error->message();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
    EXPECT_TRUE(log.contains(closing_line)) << log.text();
    // The server keeps its own record of the connection, so the test waits for it before looking
    // at the bytes.
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, expected_bytes);
    // Checked in one direction only: false means that the case does not say, not that a
    // close_notify must be absent.
    if (c.server_sees_close_notify) {
        EXPECT_TRUE(conns[0].close_notify_received);
    }
}

INSTANTIATE_TEST_SUITE_P(https, reply_test, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

// Uses values the client could be tempted to replace: HTTP version 1.0, a Host unlike the one
// connected to, an unknown field and a hand-set length. The query's %20 must also arrive without
// being decoded or encoded again.
TEST_F(https_test, caller_host_field_and_every_other_field_are_kept)
{
    tls_test_server server{certs.localhost, {}};
    net::string_request req{http::verb::put, "/a/b?c=d%20e", 10};
    req.set(http::field::host, "api.example.test");
    req.set("X-Custom", "1");
    // Matches the three bytes of the body, so the server can tell where the request ends.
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
    // A pointer to member, because the cases are made before any fixture exists. Each test applies
    // it to its own certs.
    tls_identity test_certificates::*identity;
};

class certificate_test : public https_test, public ::testing::WithParamInterface<certificate_case>
{
};

// A rejected certificate must stop the client before the request goes out. The body "secret" would
// show up in the server's byte count if it did not.
TEST_P(certificate_test, handshake_fails_and_nothing_is_sent)
{
    // The call and the member access bind tighter than .*, so this reads as
    // certs.*(GetParam().identity).
    tls_test_server server{certs.*GetParam().identity, {}};
    log_capture log;
    auto error = failure_of([&](asio::yield_context yield) {
        client.send_request(make_request(http::verb::post, "/", "secret"), "localhost",
                            server.port_text(), yield);
    });
    ASSERT_TRUE(error) << "the handshake passed";
    EXPECT_EQ(error->category(), asio::error::get_ssl_category()) << error->message();
    // An OpenSSL error code packs the library and the reason into one number. Only the reason is
    // compared, and it means something only once the category is known to be SSL.
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(error->value())),
              SSL_R_CERTIFICATE_VERIFY_FAILED)
        << error->message();
    // The closing line belongs to connections whose handshake passed.
    EXPECT_FALSE(log.contains(closing_line)) << log.text();

    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    // The server has a record because the TCP connection was made; it was the handshake on top of
    // it that failed.
    EXPECT_FALSE(conns[0].handshake_done);
    EXPECT_EQ(conns[0].received_bytes, 0u);
}

// Each identity has a different defect, and all of them must end in the same verification error.
INSTANTIATE_TEST_SUITE_P(
    https, certificate_test,
    ::testing::Values(certificate_case{"wrong_name", &test_certificates::other_name},
                      certificate_case{"untrusted_ca", &test_certificates::foreign},
                      certificate_case{"expired", &test_certificates::expired}),
    [](const auto& info) { return std::string{info.param.name}; });

} // namespace
} // namespace osr::test
