#pragma once

// A store on the Asio event loop with the real HTTPS client, for the tests of
// the login and logout requests.

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/subscription.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/store.hpp"
#include "tests/model/account/account_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls/test_certificates.hpp"

namespace osr::model::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using account_store = store::store<account_app_action, account_app, account_deps>;

inline std::string success(const std::string& key)
{
    return R"({"response_type": "success_login", "key": ")" + key + "\"}";
}

// The log's lines about the account requests.
inline std::vector<std::string> request_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in{log};
    for (std::string line; std::getline(in, line);)
        if (line.find("login:") != std::string::npos || line.find("logout:") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// A store on the Asio event loop over an io_context that two threads run,
// as a host runs it; the HTTPS client shares that context.
class account_network : public osr::test::temp_dir_test
{
protected:
    account_network() { ssl.load_verify_file(certs.ca.string()); }
    ~account_network() override { stop(); }

    void TearDown() override
    {
        stop();
        expect_no_secrets(log);
    }

    void start(net::http_client& c, account_app init = {}, bool with_params = true)
    {
        auto deps = with_params ? account_deps{store::make_deps(std::ref(c), dirs, params)}
                                : account_deps{store::make_deps(std::ref(c), dirs)};
        store_ = std::make_unique<account_store>(
            std::move(init), account_app_reducer(&observer),
            store::with_boost_asio_event_loop{io.get_executor()}, std::move(deps));
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }

    // Lets the threads finish what is on the context (closing handshakes
    // included) and joins them.
    void stop()
    {
        guard.reset();
        for (auto& t : threads)
            t.join();
        threads.clear();
    }

    // Dispatches and waits until the action's effects are done.
    void dispatch(subscription_action a)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        store_->dispatch(account_app_action{std::move(a)}).then([done] { done->set_value(); });
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    }

    // A login through `c`; the result once the store has applied it.
    std::pair<std::string, account_app> login(net::http_client& c, account_app init = {})
    {
        start(c, std::move(init));
        dispatch(login_action{"a@b.c", secret_password});
        return observer.wait_for("login ");
    }

    osr::test::log_capture log;
    osr::test::test_certificates certs{tmp.path()};
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    net::http_client_asio client{io, ssl, 10s};
    net::http_client_asio hasty{io, ssl, 200ms};
    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    subscription_params params{"localhost", "storage.localhost"};
    state_observer observer;
    std::unique_ptr<account_store> store_;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
};

} // namespace osr::model::test
