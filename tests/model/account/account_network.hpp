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
std::vector<std::string> request_lines(const std::string& log);

// A store on the Asio event loop over an io_context that two threads run,
// as a host runs it; the HTTPS client shares that context. Its bodies are in
// account_network.cpp: the store and the loop are compiled once.
class account_network : public osr::test::temp_dir_test
{
protected:
    account_network();
    ~account_network() override;

    void TearDown() override;

    void start(net::http_client& c, account_app init = {}, bool with_params = true);

    // Lets the threads finish what is on the context (closing handshakes
    // included) and joins them.
    void stop();

    // Dispatches and waits until the action's effects are done.
    void dispatch(subscription_action a);

    // A login through `c`; the result once the store has applied it.
    std::pair<std::string, account_app> login(net::http_client& c, account_app init = {});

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
