// The fields of the client's messages and the reading of a response, whose
// parser looks field names up in the same table.
#include "osr/net/http_fields.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "osr/net/http_exchange.hpp"

template class boost::beast::http::basic_fields<std::allocator<char>>;

namespace osr::net {

string_response read_response(coroutine_stream& stream, connection_deadline& deadline)
{
    boost::beast::flat_buffer buffer;
    string_response res;
    deadline.run_with_error(
        [&](boost::system::error_code& ec) { boost::beast::http::read(stream, buffer, res, ec); });
    return res;
}

} // namespace osr::net
