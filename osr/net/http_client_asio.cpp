/*
 * Sends a string request over a TLS connection of its own and returns the response, with connect,
 * write and read run in that order under one deadline object.
 */
#include "osr/net/http_fields.hpp"

#include "osr/net/http_client_asio.hpp"

#include <boost/beast/http/write.hpp>

#include "osr/net/http_exchange.hpp"

namespace osr::net {

http_client_asio::http_client_asio(boost::asio::io_context& io, boost::asio::ssl::context& ssl,
                                   std::chrono::steady_clock::duration step_timeout)
    : http_client{io, ssl}, step_timeout_{step_timeout}
{
}

string_response http_client_asio::send_request(string_request req, const std::string& host,
                                               const std::string& port,
                                               boost::asio::yield_context yield)
{
    connection_deadline deadline{yield, step_timeout_};
    auto stream = connect_ssl_stream(io_, ssl_, host, port, deadline, yield);
    // Created only once the stream exists; from here on, a throw from the write or the read still
    // closes the connection.
    connection_closer closer{stream, step_timeout_};
    coroutine_stream io{*stream, yield};
    deadline.run_with_error(
        [&](boost::system::error_code& ec) { boost::beast::http::write(io, req, ec); });
    return read_response(io, deadline);
}

} // namespace osr::net
