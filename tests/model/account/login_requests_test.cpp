/*
 * Runs logins and logouts against a scripted TLS server and checks the result action, the logged
 * lines and the exact request bytes. A table of replies drives one parameterized test; separate
 * tests cover the wire format, JSON escaping and transport failures. Most go through a redirect,
 * because the code asks for port 443 while the server has a port of its own. Log lines and action
 * lists are read after stop, when no thread can still add to them. Error code 0 stands for a
 * failed transport, code 1 for a reply or setting that could not be used.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/login_requests.hpp"
#include "osr/model/account/subscription.hpp"
#include "osr/model/account/subscription_effects.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"
#include "tests/model/account/account_fixture.hpp"
#include "tests/model/account/account_network.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls/test_certificates.hpp"
#include "tests/support/tls/tls_test_server.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test;
using osr::test::server_reply;
using osr::test::server_script;
using osr::test::tls_test_server;

// --- the reply table ----------------------------------------------------

struct reply_case
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    server_script script;
    // The text that to_text gives for the login's result action.
    std::string result;
    // Expected log lines in order; empty for successes and auth errors, which log nothing.
    std::vector<std::string> lines = {};
};

// Builds a case that ends in code 1 and logs its text twice. With "blank pass" the result is
// "login request_error 1 blank pass", and both error lines end in the same words.
reply_case failing(const char* name, server_script script, const std::string& text)
{
    return {name,
            std::move(script),
            "login request_error 1 " + text,
            {"error login: error: " + text, "error login: subscription_request_error: " + text}};
}

// The body alone decides the result: a success with status 401 still logs in. Email and non-field
// errors become auth errors 0 and 1, while password errors become request errors carrying the
// server's own text.
std::vector<reply_case> reply_cases()
{
    const std::string deep_open(100000, '[');
    const std::string deep_close(100000, ']');
    // The unknown types show the order of reading: with an "error" member the type is rejected as
    // an unknown enum name, but without one the missing member is reported first. Type names are
    // case-sensitive, so "Success_Login" is unknown too. Unterminated nesting gives the same
    // IsObject() failure as a body that is no JSON, whereas a closed array parses and only lacks
    // response_type.
    return {
        {"success", {.body = success("abc")}, "login ok abc"},
        {"success_in_other_order_with_more_members",
         {.body =
              R"({"extra": {"a": [1, 2]}, "key": "abc", "n": 5, "response_type": "success_login"})"},
         "login ok abc"},
        {"success_with_an_empty_key", {.body = success("")}, "login ok "},
        {"status_is_not_read", {.status = 401, .body = success("abc")}, "login ok abc"},
        failing("body_that_is_no_json", {.body = "<html>gateway</html>"},
                "rapidjson internal assertion failure: IsObject()"),
        {"email_invalid",
         {.status = 400, .body = R"({"response_type": "error_email_invalid", "error": "bad"})"},
         "login auth_error 0"},
        {"non_field",
         {.status = 400, .body = R"({"error": "wrong", "response_type": "error_non_field"})"},
         "login auth_error 1"},
        failing("password_blank",
                {.body = R"({"response_type": "error_password_blank", "error": "blank pass"})"},
                "blank pass"),
        failing("password_required",
                {.body = R"({"response_type": "error_password_required", "error": "need it"})"},
                "need it"),
        failing("unknown_response_type",
                {.body = R"({"response_type": "error_other", "error": "x"})"}, "unknown enum name"),
        failing("unknown_response_type_without_error", {.body = R"({"response_type": "weird"})"},
                "JSON Parsing failed - provided NVP (error) not found"),
        failing("success_in_other_letter_case",
                {.body = R"({"response_type": "Success_Login", "key": "k", "error": "e"})"},
                "unknown enum name"),
        failing("missing_key", {.body = R"({"response_type": "success_login"})"},
                "JSON Parsing failed - provided NVP (key) not found"),
        failing("key_that_is_a_number", {.body = R"({"response_type": "success_login", "key": 5})"},
                "rapidjson internal assertion failure: IsString()"),
        // Nested far deeper than the coroutine's 1 MiB stack could take
        // recursively: plain errors.
        failing("nested_100000_deep", {.body = deep_open + deep_close},
                "JSON Parsing failed - provided NVP (response_type) not found"),
        failing("member_nested_100000_deep",
                {.body = "{\"response_type\": " + deep_open + deep_close + "}"},
                "rapidjson internal assertion failure: IsString()"),
        failing("unterminated_100000_deep", {.body = "{\"response_type\": " + deep_open},
                "rapidjson internal assertion failure: IsObject()"),
    };
}

// Joins the network fixture with the table's parameter; TEST_P needs both in one class.
class login_reply : public account_network, public ::testing::WithParamInterface<reply_case>
{
};

TEST_P(login_reply, dispatches_one_result_and_logs_its_lines)
{
    const auto& c = GetParam();
    tls_test_server server{certs.localhost, c.script};
    port_redirect redirect{client, server.port_text()};
    auto [result, app] = login(redirect);
    EXPECT_EQ(result, c.result);
    // The result can be seen before all its log lines are written, so the threads are joined
    // first.
    stop();
    EXPECT_EQ(request_lines(log.text()), c.lines);
    const auto actions = observer.actions();
    // The login request itself is recorded as "other account action", so this prefix counts
    // results only.
    EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                            [](const auto& a) { return a.starts_with("login "); }),
              1);
    // One entry means one request with no retry, and it asked for the real HTTPS port.
    EXPECT_EQ(redirect.ports_asked(), std::vector<std::string>{"443"});
}

INSTANTIATE_TEST_SUITE_P(table, login_reply, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

// --- requests on the wire -----------------------------------------------

TEST_F(account_network, login_request_bytes)
{
    tls_test_server server{certs.localhost, {.body = success(secret_token)}};
    port_redirect redirect{client, server.port_text()};
    start(redirect);
    dispatch(login_action{"a@b.c", "pw"});
    auto [result, app] = observer.wait_for("login ");
    EXPECT_EQ(result, std::string{"login ok "} + secret_token);
    EXPECT_EQ(app.account, (subscription{"a@b.c", secret_token, "", subscription_state_valid{}}));
    const auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    // The body is pretty-printed with four spaces: 2 + 22 + 21 + 1 bytes for its four lines give
    // the length 46. The User-Agent holds Beast's version number, so a Boost upgrade can change
    // this text.
    EXPECT_EQ(conns[0].received, "POST /api/v1/auth/login/ HTTP/1.1\r\n"
                                 "Host: localhost\r\n"
                                 "User-Agent: Boost.Beast/330\r\n"
                                 "Accept: */*\r\n"
                                 "Content-Type: application/json\r\n"
                                 "Content-Length: 46\r\n"
                                 "\r\n"
                                 "{\n    \"email\": \"a@b.c\",\n    \"password\": \"pw\"\n}");
}

TEST_F(account_network, logout_request_bytes_and_nothing_dispatched)
{
    // An error status with a body shows that the logout's reply changes nothing in the state or
    // the log.
    tls_test_server server{certs.localhost, {.status = 500, .body = "{\"detail\": \"gone\"}"}};
    port_redirect redirect{client, server.port_text()};
    start(redirect, {{"a@b.c", secret_token, "h", subscription_state_valid{}}, {}});
    dispatch(deauthorize_action{});
    const auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].received, std::string{"POST /api/v1/auth/logout/ HTTP/1.1\r\n"
                                             "Host: localhost\r\n"
                                             "User-Agent: Boost.Beast/330\r\n"
                                             "Accept: */*\r\n"
                                             "Content-Type: application/json\r\n"
                                             "Authorization: Token "} +
                                     secret_token +
                                     "\r\n"
                                     "Content-Length: 2\r\n"
                                     "\r\n"
                                     "{}");
    stop();
    // The first entry is the logout action itself, the second the message list being brought in
    // line; no result action follows.
    EXPECT_EQ(observer.actions(),
              (std::vector<std::string>{"other account action", "dismiss subscription"}));
    // Only the token and the state are reset; the email and the EULA hash stay.
    EXPECT_EQ(observer.last().account, (subscription{"a@b.c", "", "h", {}}));
    EXPECT_EQ(request_lines(log.text()), std::vector<std::string>{});
}

TEST(login_request_body, escapes_and_empty_strings)
{
    EXPECT_EQ(login_request_body("a\"b\\c", "p\"w"),
              "{\n    \"email\": \"a\\\"b\\\\c\",\n    \"password\": \"p\\\"w\"\n}");
    EXPECT_EQ(login_request_body("", ""), "{\n    \"email\": \"\",\n    \"password\": \"\"\n}");
    // UTF-8 bytes pass through unescaped, while a tab becomes \t.
    EXPECT_EQ(login_request_body("\xc3\xa9@x", "\t"),
              "{\n    \"email\": \"\xc3\xa9@x\",\n    \"password\": \"\\t\"\n}");
}

// --- transport failures -------------------------------------------------

TEST_F(account_network, client_deadline_ends_the_login_with_code_0)
{
    // The server accepts but stays silent, so the 200 ms limit of the hasty client has to end the
    // request.
    tls_test_server server{certs.localhost, {.reply = server_reply::never_answer}};
    port_redirect redirect{hasty, server.port_text()};
    auto [result, app] = login(redirect);
    const std::string prefix = "login request_error 0 ";
    ASSERT_TRUE(result.starts_with(prefix)) << result;
    // The wording comes from the system, so it is taken from the result and then compared with the
    // state, the message and the log.
    const auto text = result.substr(prefix.size());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(app.account.state, (subscription_state{subscription_state_request_error{0, text}}));
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].text, describe(app.account.state));
    stop();
    EXPECT_EQ(request_lines(log.text()),
              (std::vector<std::string>{"error login: system error: " + text,
                                        "error login: subscription_request_error: " + text}));
}

TEST_F(account_network, unreachable_server_is_a_transport_failure)
{
    std::string closed_port;
    {
        // Binding to port 0 picks a free port. The acceptor closes at the end of the block, which
        // leaves a port number with no listener, so the connection is refused.
        asio::ip::tcp::acceptor a{io, {asio::ip::address_v4::loopback(), 0}};
        closed_port = std::to_string(a.local_endpoint().port());
    }
    port_redirect redirect{client, closed_port};
    auto [result, app] = login(redirect);
    EXPECT_TRUE(result.starts_with("login request_error 0 ")) << result;
    stop();
    // As with the deadline, a failed login logs two lines.
    EXPECT_EQ(request_lines(log.text()).size(), 2u);
}

TEST_F(account_network, logout_failure_is_only_logged)
{
    tls_test_server server{certs.localhost, {.reply = server_reply::close_without_answer}};
    port_redirect redirect{client, server.port_text()};
    start(redirect, {{"", secret_token, "", subscription_state_valid{}}, {}});
    dispatch(deauthorize_action{});
    // Makes sure the request has reached the server before the threads are wound down.
    server.wait_for_connections(1);
    stop();
    const auto lines = request_lines(log.text());
    // One line where a login has two, since a logout has no result action to report.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error logout: system error: ")) << lines[0];
    // The same two actions as after an answered logout.
    EXPECT_EQ(observer.actions().size(), 2u);
}

TEST_F(account_network, missing_host_setting_fails_the_login_with_code_1)
{
    // Leaves out the subscription parameters, which hold the host names. The optional dependency
    // is then missing when the login needs it, and that error still arrives as an ordinary result,
    // so no server is needed.
    start(client, {}, false);
    dispatch(login_action{"a@b.c", secret_password});
    auto [result, app] = observer.wait_for("login ");
    EXPECT_EQ(result, "login request_error 1 missing dependency in lager::deps: "
                      "osr::model::subscription_params");
}

} // namespace
} // namespace osr::model
