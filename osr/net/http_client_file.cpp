// The file upload of the HTTPS client, a unit of its own for its share of
// Beast's serializer.
#include "osr/net/http_client_asio.hpp"

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "osr/net/http_exchange.hpp"

namespace osr::net {

string_response http_client_asio::send_request_file(file_request req, const std::string& host,
                                                    const std::string& port,
                                                    progress_callback progress,
                                                    boost::asio::yield_context yield)
{
    namespace http = boost::beast::http;
    connection_deadline deadline{yield, step_timeout_};
    auto stream = connect_ssl_stream(io_, ssl_, host, port, deadline, yield);
    connection_closer closer{stream, step_timeout_};
    linear_writer writer{*stream};

    http::request_serializer<http::file_body> sr{req};
    // The deadline bounds each write, not the whole body, so a long upload
    // that keeps moving is never cut off.
    std::size_t n = deadline.run(
        yield, [&](auto&& token) { return http::async_write_header(writer, sr, token); });
    while (n != 0) {
        n = deadline.run(yield,
                         [&](auto&& token) { return http::async_write_some(writer, sr, token); });
        progress(n);
    }
    return read_response(*stream, deadline, yield);
}

} // namespace osr::net
