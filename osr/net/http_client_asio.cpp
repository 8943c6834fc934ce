#include "osr/net/http_client_asio.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "osr/net/ssl_stream.hpp"

namespace osr::net {
namespace {

namespace http = boost::beast::http;

// Closes the connection however the request is left.
class connection_closer
{
public:
    connection_closer(std::shared_ptr<ssl_stream> stream, step_duration timeout)
        : stream_{std::move(stream)}, timeout_{timeout}
    {
    }
    ~connection_closer() { close_ssl_stream(std::move(stream_), timeout_); }
    connection_closer(const connection_closer&) = delete;
    connection_closer& operator=(const connection_closer&) = delete;

private:
    std::shared_ptr<ssl_stream> stream_;
    step_duration timeout_;
};

// Beast's default response limits apply: 8 KiB of header, 8 MiB of body.
string_response read_response(ssl_stream& stream, connection_deadline& deadline,
                              const boost::asio::yield_context& yield)
{
    boost::beast::flat_buffer buffer;
    string_response res;
    deadline.run(yield, [&](auto&& token) { return http::async_read(stream, buffer, res, token); });
    return res;
}

} // namespace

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
    connection_closer closer{stream, step_timeout_};
    deadline.run(yield, [&](auto&& token) { return http::async_write(*stream, req, token); });
    return read_response(*stream, deadline, yield);
}

string_response http_client_asio::send_request_file(file_request req, const std::string& host,
                                                    const std::string& port,
                                                    progress_callback progress,
                                                    boost::asio::yield_context yield)
{
    connection_deadline deadline{yield, step_timeout_};
    auto stream = connect_ssl_stream(io_, ssl_, host, port, deadline, yield);
    connection_closer closer{stream, step_timeout_};

    http::request_serializer<http::file_body> sr{req};
    // The deadline bounds each write, not the whole body, so a long upload
    // that keeps moving is never cut off.
    std::size_t n = deadline.run(
        yield, [&](auto&& token) { return http::async_write_header(*stream, sr, token); });
    while (n != 0) {
        n = deadline.run(yield,
                         [&](auto&& token) { return http::async_write_some(*stream, sr, token); });
        progress(n);
    }
    return read_response(*stream, deadline, yield);
}

} // namespace osr::net
