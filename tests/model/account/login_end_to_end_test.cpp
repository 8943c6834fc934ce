// Login and logout end to end: through port 443 with verification, the token
// kept for a restart and removed by the logout.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/account/subscription.hpp"
#include "osr/model/account/subscription_effects.hpp"
#include "osr/store/store.hpp"
#include "tests/model/account/account_fixture.hpp"
#include "tests/model/account/account_network.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/tls/tls_test_server.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
using osr::test::tls_test_server;

// Uses the real client with no port redirect, so the server itself has to listen on 443, inside a
// network namespace. The steps build on each other: load, accept, log in, restart, log out.
TEST_F(account_network, login_and_logout_through_port_443_with_verification)
{
    osr::test::in_network_namespace([&] {
        tls_test_server server{certs.localhost, {.body = success(secret_token)}, 443};
        start(client);
        dispatch(load_subscription_action{});
        // Nothing has been saved yet, so loading leaves the default account.
        EXPECT_EQ(observer.last().account, subscription{});
        // Accepted before the login so that the restarted store below can find both the acceptance
        // and the token.
        dispatch(accept_eula_action{});
        dispatch(login_action{"a@b.c", secret_password});
        auto [result, app] = observer.wait_for("login ");
        EXPECT_EQ(result, std::string{"login ok "} + secret_token);
        EXPECT_TRUE(authenticated(app.account));
        EXPECT_EQ(app.account.state, subscription_state{subscription_state_valid{}});
        EXPECT_EQ(app.messages.messages.size(), 0u);

        // The token survives a restart, in a file for its owner only. The
        // file is written after the message list is brought in line.
        const auto file = subscription_file_path(dirs);
        // Polls for at most 1000 x 10 ms, about 10 s; if the token never appears, the checks below
        // fail instead of hanging.
        for (int i = 0;
             i < 1000 && osr::test::read_text(file).find(secret_token) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write);
        {
            // A second store over the same directories plays the restarted program. It has no
            // observer, and its manual loop needs no I/O thread, so its state is read straight
            // after the dispatch.
            account_store restarted{
                {},
                account_app_reducer(nullptr),
                store::with_manual_event_loop{},
                store::make_deps(std::ref(static_cast<net::http_client&>(client)), dirs, params)};
            restarted.dispatch(subscription_action{load_subscription_action{}});
            EXPECT_EQ(restarted.get().account.auth_token, secret_token);
            EXPECT_TRUE(eula_accepted(restarted.get().account.eula_hash));
            EXPECT_EQ(restarted.get().account.state,
                      subscription_state{subscription_state_valid{}});
        }

        dispatch(deauthorize_action{});
        // Login and logout each open their own connection, in that order.
        const auto conns = server.wait_for_connections(2);
        ASSERT_EQ(conns.size(), 2u);
        EXPECT_TRUE(conns[0].received.starts_with("POST /api/v1/auth/login/ HTTP/1.1\r\n"));
        EXPECT_TRUE(conns[1].received.starts_with("POST /api/v1/auth/logout/ HTTP/1.1\r\n"));
        // The logout must carry the old token even though the same action clears it from the
        // state.
        EXPECT_NE(conns[1].received.find(std::string{"Authorization: Token "} + secret_token),
                  std::string::npos);
        // Joins the I/O threads so that the state, the file and the log are final before they are
        // read.
        stop();
        EXPECT_FALSE(authenticated(observer.last().account));
        EXPECT_EQ(osr::test::read_text(file).find(secret_token), std::string::npos);
        // Successful requests write no login or logout lines.
        EXPECT_EQ(request_lines(log.text()), std::vector<std::string>{});
    });
}

} // namespace
} // namespace osr::model
