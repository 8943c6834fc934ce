/*
 * Builds the effects that log in to and out of the account service. Running one spawns a coroutine
 * that posts the request and suspends until the reply is there. For a login, the reply or a caught
 * exception becomes a login_outcome, which result_of maps to one action for the store; a logout
 * only logs its failures. The coroutines capture copies of the context and texts, since they can
 * outlive the call that started them.
 */
#include "osr/net/http_fields.hpp"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/spawn.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include "osr/model/account/account_http.hpp"
#include "osr/model/account/login_requests.hpp"
#include "osr/model/account/subscription_effects.hpp"
#include "osr/net/http_client.hpp"
#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"
#include "osr/util/log.hpp"

namespace osr::model {

namespace http = boost::beast::http;
using detail::account_port;
using detail::account_request;

namespace {

using context_type = subscription_effect::context_type;

// The stack of the login and logout coroutines.
constexpr std::size_t request_stack_size = std::size_t{1} << 20;

struct accepted
{
    std::string token;
};

struct refused
{
    login_error kind;
    std::string error;
};

struct failed
{
    std::int32_t code;
    std::string text;
};

using login_outcome = std::variant<accepted, refused, failed>;

// Parsed without recursion (osr/util/json.hpp), so a reply nested deeper
// than the coroutine's stack allows is an ordinary error.
login_outcome read_login_reply(const std::string& body)
{
    std::istringstream in{body};
    util::json_input_archive ar{in};
    std::string type;
    ar(cereal::make_nvp("response_type", type));
    // The type decides which field is read next: "key" after a success, "error" after anything
    // else.
    if (type == "success_login") {
        std::string key;
        ar(cereal::make_nvp("key", key));
        return accepted{std::move(key)};
    }
    std::string error;
    ar(cereal::make_nvp("error", error));
    // The type has to be the name of a login_error value; an unknown one throws, and
    // login_request_effect reports it as failed with code 1.
    return refused{util::enum_from_name_or_throw<login_error>(type), std::move(error)};
}

login_result_action result_of(login_outcome outcome)
{
    if (auto* a = std::get_if<accepted>(&outcome))
        return {login_result_ok{std::move(a->token)}};
    // A reply of type "error_email_invalid" becomes login_auth_error{0} and its text is dropped,
    // whereas a password error leaves the switch and keeps its text in a request error with code
    // 1.
    if (auto* r = std::get_if<refused>(&outcome)) {
        switch (r->kind) {
        case login_error::error_non_field:
            return {login_auth_error{1}};
        case login_error::error_email_invalid:
            return {login_auth_error{0}};
        case login_error::error_password_required:
        case login_error::error_password_blank:
            break;
        }
        util::logger()->error("login: error: {}", r->error);
        util::logger()->error("login: subscription_request_error: {}", r->error);
        return {subscription_state_request_error{1, std::move(r->error)}};
    }
    auto& f = std::get<failed>(outcome);
    util::logger()->error("login: subscription_request_error: {}", f.text);
    return {subscription_state_request_error{f.code, std::move(f.text)}};
}

const std::string& account_host(const context_type& ctx)
{
    return ctx.get<subscription_params>().account_api_host;
}

// The body ends up in a std::function, so it must be copyable: a lambda that captures a move-only
// object does not compile here.
template <class Body> void spawn_request(const context_type& ctx, const char* what, Body body)
{
    detail::spawn_on_new_strand(ctx.get<net::http_client>(), request_stack_size, what,
                                std::move(body));
}

} // namespace

std::string login_request_body(const std::string& email, const std::string& password)
{
    std::ostringstream out;
    {
        // The archive writes the closing brace in its destructor, so it has to be gone before the
        // text is taken.
        cereal::JSONOutputArchive ar{out};
        ar(cereal::make_nvp("email", email), cereal::make_nvp("password", password));
    }
    return std::move(out).str();
}

subscription_effect login_request_effect(std::string email, std::string password)
{
    return [email = std::move(email),
            password = std::move(password)](const context_type& ctx) -> store::future {
        spawn_request(ctx, "login", [ctx, email, password](boost::asio::yield_context yield) {
            login_outcome outcome;
            try {
                const auto& host = account_host(ctx);
                auto req = account_request(host, "/api/v1/auth/login/",
                                           login_request_body(email, password));
                // Derives Content-Length from the body, so it has to follow the last change to it.
                req.prepare_payload();
                auto res = ctx.get<net::http_client>().send_request(std::move(req), host,
                                                                    account_port, yield);
                outcome = read_login_reply(res.body());
            } catch (const boost::system::system_error& e) {
                util::logger()->error("login: system error: {}", e.what());
                // Code 0 marks a Boost.System error, such as a refused connection. This handler
                // stands first because system_error derives from std::exception and would
                // otherwise end up with code 1.
                outcome = failed{0, e.what()};
            } catch (const std::exception& e) {
                util::logger()->error("login: error: {}", e.what());
                outcome = failed{1, e.what()};
            }
            // Outside the try block, so an exception from the dispatch is not turned into a failed
            // login but leaves the coroutine for log_exception.
            ctx.dispatch(subscription_action{result_of(std::move(outcome))});
        });
        // Carries nothing about the request; its outcome reaches the store only through the
        // dispatched action.
        return {};
    };
}

subscription_effect logout_request_effect(std::string token)
{
    return [token = std::move(token)](const context_type& ctx) -> store::future {
        spawn_request(ctx, "logout", [ctx, token](boost::asio::yield_context yield) {
            try {
                const auto& host = account_host(ctx);
                auto req = account_request(host, "/api/v1/auth/logout/", "{}");
                req.set(http::field::authorization, "Token " + token);
                req.prepare_payload();
                // The token is gone locally already; the answer changes nothing.
                ctx.get<net::http_client>().send_request(std::move(req), host, account_port, yield);
            } catch (const boost::system::system_error& e) {
                util::logger()->error("logout: system error: {}", e.what());
            } catch (const std::exception& e) {
                util::logger()->error("logout: error: {}", e.what());
            }
        });
        return {};
    };
}

} // namespace osr::model
