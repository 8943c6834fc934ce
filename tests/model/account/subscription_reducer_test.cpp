/*
 * Checks the subscription's update function row by row from a table, then through a store. A row
 * gives a value and an action, and update turns them into the next value and an effect. The effect
 * then runs with a recording dispatch, a client that answers without a network, and directories
 * under a temporary path, which shows what it dispatches, writes and requests. The file and the
 * requests can be checked only after the io_context has run. Separate tests cover the functions
 * that describe a state, the licence digest and the message list.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/subscription.hpp"
#include "osr/model/account/subscription_effects.hpp"
#include "osr/store/store.hpp"
#include "osr/util/build_info.hpp"
#include "osr/util/digest.hpp"
#include "tests/model/account/account_fixture.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Answers every login as a success with token "new", without a network.
class answering_client final : public net::http_client
{
public:
    answering_client(boost::asio::io_context& io, boost::asio::ssl::context& ssl)
        : http_client{io, ssl}
    {
    }

    // Returns without suspending, so the yield context goes unused and a request is over as soon
    // as it is made.
    net::string_response send_request(net::string_request req, const std::string&,
                                      const std::string&, boost::asio::yield_context) override
    {
        std::string sent{req.target()};
        // The header is appended only when present: a login is recorded as the bare target, a
        // logout as "/api/v1/auth/logout/ Token tok".
        if (auto auth = req.find(boost::beast::http::field::authorization); auth != req.end())
            sent += " " + std::string{auth->value()};
        requests.push_back(sent);
        net::string_response res{boost::beast::http::status::ok, 11};
        // A logout gets this login reply too. Its row expects no action from it, so the answer to
        // a logout must not reach the reducer.
        res.body() = R"({"response_type": "success_login", "key": "new"})";
        return res;
    }

    net::string_response send_request_file(net::file_request, const std::string&,
                                           const std::string&, net::progress_callback,
                                           boost::asio::yield_context) override
    {
        // The subscription's requests carry no file, so a call here is an error and gets no
        // made-up answer.
        throw std::logic_error{"no files"};
    }

    std::vector<std::string> requests;
};

// The eula_hash that the accept_eula rows expect, computed here from the licence text so that a
// changed text needs no change in the table.
const std::string digest = util::sha256_digest(melvador_license_text());

subscription logged_in()
{
    // The fields are e-mail, token, licence hash and state. "h" is no real digest; it only shows
    // whether an action carries the hash over or replaces it.
    return {"u@x.y", "tok", "h", subscription_state_valid{}};
}
subscription logging_in()
{
    return {"u@x.y", "", "h", subscription_state_request{}};
}
subscription failed_request()
{
    // Code 1 selects the server error text below; code 0 would select the one about the
    // connection.
    return {"u@x.y", "", "h", subscription_state_request_error{1, "boom"}};
}

// The text form of a message: its kind 0, its text, and its id in brackets. The id is the one that
// "dismiss subscription" names, so a row expects either this message or that dismissal.
constexpr const char* server_error_message = "message 0 Server error. Plase contact support. "
                                             "[subscription]";

struct reducer_case
{
    const char* name;
    subscription before;
    subscription_action action;
    subscription after;
    std::vector<std::string> dispatched;
    const char* file_token; // the token in the written file; nullptr: no file written
    // Has a default so that rows whose action must not reach the client can leave it out; the
    // comparison with an empty list still checks them.
    std::vector<std::string> requests = {};
};

std::vector<reducer_case> reducer_cases()
{
    const auto login = login_action{"a@b.c", secret_password};
    // An omitted state is subscription_state_invalid. Take the logout of a logged-in user: the
    // value goes from token "tok" to "", the file is written with the empty token, and the one
    // request still carries "Token tok". The effect therefore has to hold the old token itself,
    // since the new value has lost it. Results count only while a request is pending: the same
    // login_result_ok{"t2"} gives a valid state from logging_in() and changes nothing from an
    // invalid one. Refusal code 1 keeps the e-mail and writes no file, while code 0 clears it and
    // saves.
    return {
        {"load_without_file",
         {},
         load_subscription_action{},
         {},
         {"dismiss subscription", "load_error {, , , invalid}"},
         nullptr},
        {"load_ok_takes_the_value_and_saves",
         {"u@x.y", "", "", {}},
         load_subscription_ok_action{{"", "t1", "h", subscription_state_valid{}}},
         {"", "t1", "h", subscription_state_valid{}},
         {"dismiss subscription"},
         "t1"},
        {"load_error_takes_the_value_and_saves",
         logged_in(),
         load_subscription_error_action{{"", "", "", subscription_state_auth_error{2}}},
         {"", "", "", subscription_state_auth_error{2}},
         {"dismiss subscription"},
         ""},
        {"save",
         logged_in(),
         save_subscription_action{},
         logged_in(),
         {"dismiss subscription"},
         "tok"},
        {"login_while_logged_in_drops_the_token_first",
         logged_in(),
         login,
         {"a@b.c", "", "h", subscription_state_request{}},
         {"dismiss subscription", "login ok new"},
         "",
         {"/api/v1/auth/login/"}},
        {"second_login_is_ignored",
         logging_in(),
         login,
         logging_in(),
         {"dismiss subscription"},
         nullptr},
        {"second_login_is_ignored_whatever_the_request_type",
         {"u@x.y", "", "h", subscription_state_request{subscription_request_type{7}}},
         login,
         {"u@x.y", "", "h", subscription_state_request{subscription_request_type{7}}},
         {"dismiss subscription"},
         nullptr},
        {"login_ok",
         logging_in(),
         login_result_action{login_result_ok{"t2"}},
         {"u@x.y", "t2", "h", subscription_state_valid{}},
         {"dismiss subscription"},
         "t2"},
        {"login_refused_code_1_keeps_the_email_and_writes_nothing",
         logging_in(),
         login_result_action{login_auth_error{1}},
         {"u@x.y", "", "h", subscription_state_auth_error{1}},
         {"dismiss subscription"},
         nullptr},
        {"login_refused_code_0_drops_the_email_and_saves",
         logging_in(),
         login_result_action{login_auth_error{0}},
         {"", "", "h", subscription_state_auth_error{0}},
         {"dismiss subscription"},
         ""},
        {"login_failed_puts_the_message",
         logging_in(),
         login_result_action{subscription_state_request_error{1, "boom"}},
         failed_request(),
         {server_error_message},
         nullptr},
        {"login_failed_in_transport_says_so",
         logging_in(),
         login_result_action{subscription_state_request_error{0, "refused"}},
         {"u@x.y", "", "h", subscription_state_request_error{0, "refused"}},
         {"message 0 Could not reach the server. Please check your internet connection. "
          "[subscription]"},
         nullptr},
        {"stale_login_result_is_ignored",
         {"u@x.y", "", "h", {}},
         login_result_action{login_result_ok{"t2"}},
         {"u@x.y", "", "h", {}},
         {"dismiss subscription"},
         nullptr},
        {"logout_during_login_sends_no_request",
         logging_in(),
         deauthorize_action{},
         {"u@x.y", "", "h", {}},
         {"dismiss subscription"},
         ""},
        {"logout_saves_then_sends_the_old_token",
         logged_in(),
         deauthorize_action{},
         {"u@x.y", "", "h", {}},
         {"dismiss subscription"},
         "",
         {"/api/v1/auth/logout/ Token tok"}},
        {"accept_eula",
         {},
         accept_eula_action{},
         {"", "", digest, {}},
         {"dismiss subscription"},
         ""},
        // Every action that leaves a failed request as it is puts the message back.
        {"failed_request_then_load",
         failed_request(),
         load_subscription_action{},
         failed_request(),
         {server_error_message, "load_error {, , , invalid}"},
         nullptr},
        {"failed_request_then_save",
         failed_request(),
         save_subscription_action{},
         failed_request(),
         {server_error_message},
         ""},
        {"failed_request_then_accept_eula",
         failed_request(),
         accept_eula_action{},
         {"u@x.y", "", digest, subscription_state_request_error{1, "boom"}},
         {server_error_message},
         ""},
        {"failed_request_then_stale_result",
         failed_request(),
         login_result_action{login_result_ok{"t3"}},
         failed_request(),
         {server_error_message},
         nullptr},
        {"failed_request_then_stale_refusal",
         failed_request(),
         login_result_action{login_auth_error{0}},
         failed_request(),
         {server_error_message},
         nullptr},
        {"failed_request_then_stale_failure",
         failed_request(),
         login_result_action{subscription_state_request_error{0, "x"}},
         failed_request(),
         {server_error_message},
         nullptr},
        {"failed_request_then_login_removes_the_message",
         failed_request(),
         login,
         {"a@b.c", "", "h", subscription_state_request{}},
         {"dismiss subscription", "login ok new"},
         "",
         {"/api/v1/auth/login/"}},
        {"failed_request_then_logout_removes_the_message",
         failed_request(),
         deauthorize_action{},
         {"u@x.y", "", "h", {}},
         {"dismiss subscription"},
         ""},
    };
}

class subscription_reducer : public osr::test::temp_dir_test,
                             public ::testing::WithParamInterface<reducer_case>
{
protected:
    // Runs after each row while the log member still exists, so what the effect logged is covered
    // as well as what the update logged.
    void TearDown() override { expect_no_secrets(log); }

    osr::test::log_capture log;
};

TEST_P(subscription_reducer, value_dispatches_file_and_requests)
{
    const auto& c = GetParam();
    boost::asio::io_context io;
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
    answering_client client{io, ssl};
    const app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    // The cast makes the reference one to the interface, net::http_client, so the dependency is
    // stored under that type and not under the test's own class.
    account_deps deps = store::make_deps(std::ref(static_cast<net::http_client&>(client)), dirs,
                                         subscription_params{"localhost", "storage.localhost"});
    std::vector<std::string> dispatched;
    // Generic because the effect dispatches both messenger and subscription actions; as text they
    // fit one list, which also keeps their order.
    auto record = [&](const auto& a) { dispatched.push_back(to_text(a)); };
    store::manual_event_loop loop;
    subscription_effect::context_type ctx{record, loop, deps};

    // Only computes the pair. No file is written and no request is sent until the effect is called
    // below.
    auto [after, effect] = update(c.before, c.action);
    // The text comparison comes first because it gives a readable difference; the one after it
    // compares the values themselves.
    EXPECT_EQ(to_text(after), to_text(c.after));
    EXPECT_EQ(after, c.after);
    effect(ctx);
    // Runs the coroutines the effect has started and returns once no work is left, at once if
    // there was none. A check of the requests before this could miss them.
    io.run();

    EXPECT_EQ(dispatched, c.dispatched);
    const auto file = subscription_file_path(dirs);
    // Tests the pointer, not the text: "" still demands a file, one with an empty token, and only
    // nullptr demands that there is none.
    if (c.file_token) {
        EXPECT_EQ(osr::test::read_text(file),
                  subscription_to_json({"", c.file_token, after.eula_hash, {}}));
    } else {
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(client.requests, c.requests);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(table, subscription_reducer, ::testing::ValuesIn(reducer_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(subscription_queries, describe_and_visibility)
{
    struct row
    {
        subscription_state state;
        std::string text;
        int visibility;
        // Expected from both waiting functions, which agree here because a default
        // subscription_state_request is an authenticate request.
        bool waiting;
    };
    // Codes outside the known ones have a fallback too: an auth error of -5 reads like code 0, and
    // a request error of 7 like code 1.
    const std::vector<row> rows{
        {subscription_state_invalid{}, "Logged out.", 0, false},
        {subscription_state_valid{}, "Logged in.", 0, false},
        {subscription_state_auth_error{0}, "Please provide a valid e-mail address.", 2, false},
        {subscription_state_auth_error{1}, "Invalid username or password.", 2, false},
        {subscription_state_auth_error{2}, "Not logged in.", 2, false},
        {subscription_state_auth_error{-5}, "Please provide a valid e-mail address.", 2, false},
        {subscription_state_request{}, "Trying to authenticate user.", 0, true},
        {subscription_state_request_error{0, "x"},
         "Could not reach the server. Please check your internet connection.", 1, false},
        {subscription_state_request_error{1, "x"}, "Server error. Plase contact support.", 1,
         false},
        {subscription_state_request_error{7, "x"}, "Server error. Plase contact support.", 1,
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_text(r.state));
        EXPECT_EQ(describe(r.state), r.text);
        EXPECT_EQ(state_visibility(r.state), r.visibility);
        EXPECT_EQ(waiting_for_server(r.state), r.waiting);
        EXPECT_EQ(waiting_for_request(r.state, subscription_request_type::authenticate), r.waiting);
    }
    // A pending request of another type does not count as waiting for authentication, so the type
    // is compared and not just the state.
    EXPECT_FALSE(waiting_for_request(subscription_state_request{subscription_request_type{7}},
                                     subscription_request_type::authenticate));
}

TEST(subscription_queries, fresh_account_and_the_licence_digest)
{
    const subscription fresh;
    EXPECT_FALSE(authenticated(fresh));
    EXPECT_TRUE(std::holds_alternative<subscription_state_invalid>(fresh.state));
    EXPECT_EQ(state_visibility(fresh.state), 0);
    EXPECT_FALSE(waiting_for_server(fresh.state));
    // The token alone decides: this value still has the default invalid state and counts as
    // authenticated.
    EXPECT_TRUE(authenticated({"", "t", "", {}}));

    // Goes through the action and not through the digest constant, so eula_accepted is checked
    // against the very hash that accepting stores.
    const auto accepted = update(fresh, accept_eula_action{}).first.eula_hash;
    // SHA-256 gives 32 bytes, which are 64 hex digits. The substr(0, 63) below relies on this
    // length.
    ASSERT_EQ(accepted.size(), 64u);
    EXPECT_TRUE(eula_accepted(accepted));
    EXPECT_FALSE(eula_accepted(""));
    std::string upper = accepted;
    // The inner cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A digest made of decimal digits alone would have no upper-case form, and the next check
    // would then compare the accepted hash itself.
    ASSERT_NE(upper, accepted);
    EXPECT_FALSE(eula_accepted(upper));
    EXPECT_FALSE(eula_accepted(accepted.substr(0, 63)));
    EXPECT_FALSE(eula_accepted(accepted + "0"));
}

// The message goes back into the list after the user dismissed it, for as
// long as the failed request stands.
TEST(subscription_messages, dismissed_message_comes_back_until_the_state_moves_on)
{
    osr::test::log_capture log;
    boost::asio::io_context io;
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
    answering_client client{io, ssl};
    osr::test::temp_dir tmp;
    // Starts in the failed state with an empty message list, so the first message must come from
    // an action. The dependencies hold no subscription_params, as none of the actions below sends
    // a request: the logout finds an empty token.
    store::store<account_app_action, account_app, account_deps> s{
        account_app{failed_request(), {}}, account_app_reducer(nullptr),
        store::with_manual_event_loop{},
        store::make_deps(std::ref(static_cast<net::http_client&>(client)),
                         app_dirs{tmp.path().string(), tmp.path().string()})};
    const message expected{0, "Server error. Plase contact support.", "", "subscription", 0.0f, {}};

    s.dispatch(subscription_action{save_subscription_action{}});
    ASSERT_EQ(s.get().messages.messages.size(), 1u);
    EXPECT_EQ(s.get().messages.messages[0], expected);
    s.dispatch(messenger_action{dismiss_message_by_id_action{"subscription"}});
    EXPECT_EQ(s.get().messages.messages.size(), 0u);
    // Two saves in a row must still leave one message, because a message with an id already in the
    // list takes that entry's place.
    s.dispatch(subscription_action{save_subscription_action{}});
    s.dispatch(subscription_action{save_subscription_action{}});
    ASSERT_EQ(s.get().messages.messages.size(), 1u);
    EXPECT_EQ(s.get().messages.messages[0], expected);
    // The logout ends the failed request, so its effect removes the message where the saves put it
    // back.
    s.dispatch(subscription_action{deauthorize_action{}});
    EXPECT_EQ(s.get().messages.messages.size(), 0u);
}

} // namespace
} // namespace osr::model
