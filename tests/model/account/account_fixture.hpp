#pragma once

// What the account tests share: a small application state holding the
// account and the message list, a recording effect context, and HTTPS
// clients that stand in front of the real one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "osr/model/account/subscription.hpp"
#include "osr/net/http_client.hpp"
#include "osr/store/context.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::model::test {

using account_deps =
    store::deps<net::http_client&, store::dep::opt<app_dirs>, store::dep::opt<subscription_params>>;

inline std::string to_text(const subscription_state& state)
{
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, subscription_state_invalid>)
                return "invalid";
            else if constexpr (std::is_same_v<T, subscription_state_valid>)
                return "valid";
            else if constexpr (std::is_same_v<T, subscription_state_auth_error>)
                return fmt::format("auth_error {}", s.code);
            else if constexpr (std::is_same_v<T, subscription_state_request>)
                return fmt::format("request {}", static_cast<int>(s.type));
            else
                return fmt::format("request_error {} {}", s.code, s.text);
        },
        state);
}

inline std::string to_text(const subscription& s)
{
    return fmt::format("{{{}, {}, {}, {}}}", s.email, s.auth_token, s.eula_hash, to_text(s.state));
}

inline std::string to_text(const login_result_action& a)
{
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, login_result_ok>)
                return "login ok " + r.token;
            else if constexpr (std::is_same_v<T, login_auth_error>)
                return fmt::format("login auth_error {}", r.code);
            else
                return fmt::format("login request_error {} {}", r.code, r.text);
        },
        a.result);
}

inline std::string to_text(const subscription_action& action)
{
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_subscription_ok_action>)
                return "load_ok " + to_text(a.value);
            else if constexpr (std::is_same_v<T, load_subscription_error_action>)
                return "load_error " + to_text(a.value);
            else if constexpr (std::is_same_v<T, login_result_action>)
                return to_text(a);
            else
                return "other account action";
        },
        action);
}

inline std::string to_text(const messenger_action& action)
{
    if (const auto* m = std::get_if<message>(&action))
        return fmt::format("message {} {} [{}]", m->kind, m->text, m->id);
    if (const auto* d = std::get_if<dismiss_message_by_id_action>(&action))
        return "dismiss " + d->id;
    return "other message action";
}

inline std::string to_text(const dismiss_message_by_id_action& a)
{
    return "dismiss " + a.id;
}

// The application state of the store tests.
struct account_app
{
    subscription account;
    messenger messages;
};

using account_app_action = std::variant<subscription_action, messenger_action>;
using account_app_effect = store::effect<account_app_action, account_deps>;

// Sees every state the store's reducer makes, from whichever thread runs it.
class state_observer
{
public:
    void applied(const account_app& app, std::string action)
    {
        std::lock_guard lock{mutex_};
        last_ = app;
        actions_.push_back(std::move(action));
        changed_.notify_all();
    }

    // Waits (at most 10 s) until an action starting with `prefix` has been
    // applied and the message list has been brought in line after it, and
    // returns that action's text with the state then.
    std::pair<std::string, account_app> wait_for(const std::string& prefix)
    {
        std::unique_lock lock{mutex_};
        std::string found;
        auto done = [&] {
            for (std::size_t i = 0; i + 1 < actions_.size(); ++i) {
                if (actions_[i].starts_with(prefix)) {
                    found = actions_[i];
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds{10}, done))
            << "no " << prefix << "; state now: " << to_text(last_.account);
        return {found, last_};
    }

    account_app last()
    {
        std::lock_guard lock{mutex_};
        return last_;
    }

    std::vector<std::string> actions()
    {
        std::lock_guard lock{mutex_};
        return actions_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    account_app last_;
    std::vector<std::string> actions_;
};

inline auto account_app_reducer(state_observer* observer)
{
    return [observer](account_app app,
                      account_app_action action) -> std::pair<account_app, account_app_effect> {
        account_app_effect effect = store::noop;
        std::string text;
        if (auto* a = std::get_if<subscription_action>(&action)) {
            text = to_text(*a);
            auto [s, e] = update(std::move(app.account), std::move(*a));
            app.account = std::move(s);
            effect = std::move(e);
        } else {
            auto& m = std::get<messenger_action>(action);
            text = to_text(m);
            // Only a cancellation has an effect, and these tests cancel nothing.
            app.messages = update(std::move(app.messages), std::move(m)).first;
        }
        if (observer)
            observer->applied(app, std::move(text));
        return {std::move(app), std::move(effect)};
    };
}

// Sends every request to `port` instead of the one asked for, so the tests
// outside a network namespace reach a server on an ephemeral port; it keeps
// the hosts and ports that were asked for. Its bodies are in
// account_fixture.cpp, compiled once.
class port_redirect final : public net::http_client
{
public:
    port_redirect(net::http_client& inner, std::string port);
    ~port_redirect() override;

    net::string_response send_request(net::string_request req, const std::string& host,
                                      const std::string& port,
                                      boost::asio::yield_context yield) override;
    net::string_response send_request_file(net::file_request req, const std::string& host,
                                           const std::string& port, net::progress_callback progress,
                                           boost::asio::yield_context yield) override;

    std::vector<std::string> ports_asked();
    std::vector<std::string> hosts_asked();

    // Runs after each string request has been answered (set before use).
    std::function<void()> after_request;

private:
    void asked(const std::string& host, const std::string& port);

    net::http_client& inner_;
    std::string port_;
    std::mutex mutex_;
    std::vector<std::string> hosts_;
    std::vector<std::string> ports_;
};

// Secrets the tests use; none of them may reach the log.
inline constexpr const char* secret_password = "pw-7c1e-secret";
inline constexpr const char* secret_token = "tok-5b9a-secret";

void expect_no_secrets(osr::test::log_capture& log, const std::vector<std::string>& more = {});

} // namespace osr::model::test
