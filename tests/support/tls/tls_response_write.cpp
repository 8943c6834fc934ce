// The TLS test server's writing of a response.
#include "tests/support/tls/test_http_fields.hpp"

#include "tests/support/tls/tls_exchange.hpp"

#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace osr::test::detail {

void write_response(net::ssl_stream& s, const boost::asio::yield_context& yield, unsigned status,
                    std::string body, std::size_t padding_bytes, boost::system::error_code& ec)
{
    namespace http = boost::beast::http;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.body() = std::move(body);
    if (padding_bytes != 0)
        res.set("X-Padding", std::string(padding_bytes, 'h'));
    res.prepare_payload();
    // The client's own writes, with far fewer templates than Beast's
    // asynchronous ones.
    net::coroutine_stream io{s, yield};
    http::write(io, res, ec);
}

} // namespace osr::test::detail
