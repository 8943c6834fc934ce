/*
 * Runs a store on an io_context served by two threads, and gives tests blocking ways to drive it.
 * A test calls start, then dispatch, then waits on the observer; stop joins the threads, after
 * which the log and the state no longer change.
 */
#include "tests/model/account/account_network.hpp"

#include <sstream>

namespace osr::model::test {

std::vector<std::string> request_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in{log};
    for (std::string line; std::getline(in, line);)
        if (line.find("login:") != std::string::npos || line.find("logout:") != std::string::npos)
            lines.push_back(line);
    return lines;
}

account_network::account_network()
{
    ssl.load_verify_file(certs.ca.string());
}

account_network::~account_network()
{
    stop();
}

void account_network::TearDown()
{
    // Joining first lets late log lines arrive before the search for secrets.
    stop();
    expect_no_secrets(log);
}

void account_network::start(net::http_client& c, account_app init, bool with_params)
{
    auto deps = with_params ? account_deps{store::make_deps(std::ref(c), dirs, params)}
                            : account_deps{store::make_deps(std::ref(c), dirs)};
    store_ = std::make_unique<account_store>(std::move(init), account_app_reducer(&observer),
                                             store::with_boost_asio_event_loop{io.get_executor()},
                                             std::move(deps));
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([this] { io.run(); });
}

void account_network::stop()
{
    // Without the guard, run() returns once the context has no work left. Clearing the joined
    // threads makes a second stop harmless.
    guard.reset();
    for (auto& t : threads)
        t.join();
    threads.clear();
}

void account_network::dispatch(subscription_action a)
{
    // Shared with the callback, so the promise still exists if the wait times out and this
    // function returns first.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    store_->dispatch(account_app_action{std::move(a)}).then([done] { done->set_value(); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

std::pair<std::string, account_app> account_network::login(net::http_client& c, account_app init)
{
    start(c, std::move(init));
    dispatch(login_action{"a@b.c", secret_password});
    return observer.wait_for("login ");
}

} // namespace osr::model::test
