#pragma once

#include "tests/support/tls/test_http_fields.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "osr/net/http_client_asio.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls/test_certificates.hpp"
#include "tests/support/tls/tls_test_server.hpp"

namespace osr::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// What the client logs as it starts closing a connection.
inline constexpr const char* closing_line = "https: closing the connection";

// Clients whose TLS context trusts only the test CA: hasty gives each step
// 200 ms, for the tests of the deadlines; client gives 10 s, so that a loaded
// machine cannot turn a slow step into a false timeout.
class https_test : public temp_dir_test
{
protected:
    // The rig's code is compiled once (https_fixture.cpp, https_messages.cpp),
    // not in each test file: the I/O and TLS contexts' set-up, the coroutine machinery, and
    // Beast's serializer of the requests below.
    https_test();
    ~https_test() override;

    // The coroutine's body, of one type for every test.
    using coroutine = std::function<void(asio::yield_context)>;

    // Runs fn as a coroutine on a strand of its own, then runs the I/O
    // context until nothing is left on it (the closing handshakes included),
    // and passes on what fn threw.
    void run(coroutine fn);

    // The error code of the system_error that fn raises, or none.
    std::optional<boost::system::error_code> failure_of(coroutine fn);

    // Starts fn on a strand of its own of io; done receives what it threw, or
    // null.
    void spawn(coroutine fn, std::function<void(std::exception_ptr)> done);

    test_certificates certs{tmp.path()};
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    net::http_client_asio client{io, ssl, 10s};
    net::http_client_asio hasty{io, ssl, 200ms};
};

// A request as the account effects build them, without a Host field.
net::string_request make_request(http::verb verb, std::string target, std::string body);

// The bytes of a request or of its header as they go on the wire.
std::string serialised(const net::string_request& m);
std::string serialised(const http::request_header<>& m);

} // namespace osr::test
