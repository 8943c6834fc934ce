// The file upload of the HTTPS client, a unit of its own for its share of
// Beast's serializer.
#include "osr/net/http_fields.hpp"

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
    using boost::system::error_code;
    connection_deadline deadline{yield, step_timeout_};
    auto stream = connect_ssl_stream(io_, ssl_, host, port, deadline, yield);
    connection_closer closer{stream, step_timeout_};
    coroutine_stream io{*stream, yield};

    http::request_serializer<http::file_body> sr{req};
    // The deadline bounds each write, not the whole body, so a long upload
    // that keeps moving is never cut off.
    std::size_t n =
        deadline.run_with_error([&](error_code& ec) { return http::write_header(io, sr, ec); });
    while (n != 0) {
        n = deadline.run_with_error([&](error_code& ec) { return http::write_some(io, sr, ec); });
        progress(n);
    }
    return read_response(io, deadline);
}

} // namespace osr::net
