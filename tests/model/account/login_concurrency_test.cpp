#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/account/subscription.hpp"
#include "tests/model/account/account_network.hpp"
#include "tests/support/tls/tls_test_server.hpp"

namespace osr::model {
namespace {

using namespace test;
using osr::test::tls_test_server;

// A logout and the next login run at once, each on a strand of its own,
// while the store dispatches from the I/O threads.
TEST_F(account_network, logout_and_login_under_way_together)
{
    tls_test_server server{certs.localhost, {.body = success("second")}};
    port_redirect redirect{client, server.port_text()};
    start(redirect, {{"a@b.c", secret_token, "h", subscription_state_valid{}}, {}});
    dispatch(deauthorize_action{});
    dispatch(login_action{"a@b.c", secret_password});
    auto [result, app] = observer.wait_for("login ");
    EXPECT_EQ(result, "login ok second");
    const auto conns = server.wait_for_connections(2);
    ASSERT_EQ(conns.size(), 2u);
    int logouts = 0;
    for (const auto& c : conns)
        logouts += c.received.starts_with("POST /api/v1/auth/logout/ ");
    EXPECT_EQ(logouts, 1);
    stop();
    EXPECT_EQ(observer.last().account,
              (subscription{"a@b.c", "second", "h", subscription_state_valid{}}));
    EXPECT_EQ(request_lines(log.text()), std::vector<std::string>{});
}

} // namespace
} // namespace osr::model
