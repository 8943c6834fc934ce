// The reads and writes of every HTTPS exchange, client and test server alike:
// the TLS stream's operations are compiled here once.
#include "osr/net/http_exchange.hpp"

namespace osr::net {

std::size_t read_some(ssl_stream& stream, boost::asio::mutable_buffer buffer,
                      const boost::asio::yield_context& yield, boost::system::error_code& ec)
{
    return stream.async_read_some(buffer, yield[ec]);
}

std::size_t write_some(ssl_stream& stream, boost::asio::const_buffer buffer,
                       const boost::asio::yield_context& yield, boost::system::error_code& ec)
{
    return stream.async_write_some(buffer, yield[ec]);
}

} // namespace osr::net
