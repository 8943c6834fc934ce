// The HTTPS client through which the account and upload effects talk to the
// web service.
//
//   boost::asio::spawn(boost::asio::make_strand(client.io_context()),
//       [&](boost::asio::yield_context yield) {
//           auto res = client.send_request(std::move(req), host, "443", yield);
//       }, ...);
//
// Each call opens a TLS connection of its own (resolve, connect, verify the
// server's chain and name, handshake), writes the request exactly as the
// caller built it, reads one response and closes the connection in the
// background. Failures come as boost::system::system_error; an error status
// is a response, not a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

// Declared here so that this header stays free of Asio's socket, TLS and
// coroutine headers; callers that spawn coroutines include those anyway.
namespace boost::asio {
class any_io_executor;
class io_context;
template <typename Executor> class basic_yield_context;
typedef basic_yield_context<any_io_executor> yield_context;
namespace ssl {
class context;
} // namespace ssl
} // namespace boost::asio

namespace osr::net {

using string_request = boost::beast::http::request<boost::beast::http::string_body>;
using file_request = boost::beast::http::request<boost::beast::http::file_body>;
using string_response = boost::beast::http::response<boost::beast::http::string_body>;
// Receives the bytes of one write of the body, not a running total.
using progress_callback = std::function<void(std::uint64_t)>;

class http_client
{
public:
    http_client(boost::asio::io_context& io, boost::asio::ssl::context& ssl) : io_{io}, ssl_{ssl} {}
    virtual ~http_client() = default;
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // host names the server to resolve, to send as the TLS server name and to
    // find in its certificate; it is not written into the request. port is a
    // service name or a number as text ("443").
    virtual string_response send_request(string_request req, const std::string& host,
                                         const std::string& port,
                                         boost::asio::yield_context yield) = 0;

    // Streams the file in pieces and reports each write; a last call with 0
    // follows the body.
    virtual string_response send_request_file(file_request req, const std::string& host,
                                              const std::string& port, progress_callback progress,
                                              boost::asio::yield_context yield) = 0;

    boost::asio::io_context& io_context() const noexcept { return io_; }
    boost::asio::ssl::context& ssl_context() const noexcept { return ssl_; }

protected:
    boost::asio::io_context& io_;
    boost::asio::ssl::context& ssl_;
};

} // namespace osr::net
