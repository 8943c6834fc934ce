// The closing handshake, a unit of its own for its share of the stream's
// and the strand's machinery.
#include "osr/net/ssl_stream.hpp"
#include "osr/util/log.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace osr::net {

void close_ssl_stream(std::shared_ptr<ssl_stream> stream, step_duration timeout) noexcept
{
    if (!stream)
        return;
    try {
        util::logger()->debug("https: closing the connection");
        auto strand = boost::asio::make_strand(stream->get_executor());
        boost::asio::post(strand, [stream, strand, timeout]() mutable {
            auto timer = std::make_shared<boost::asio::steady_timer>(strand, timeout);
            timer->async_wait([stream, timer](boost::system::error_code ec) {
                if (!ec)
                    stream->lowest_layer().cancel(ec);
            });
            stream->async_shutdown(
                boost::asio::bind_executor(strand, [stream, timer](boost::system::error_code ec) {
                    util::logger()->debug("https: connection closed: {}", ec.message());
                    timer->cancel();
                }));
        });
    } catch (const std::exception& e) {
        // Without the closing handshake the stream still closes its socket.
        util::logger()->warn("https: could not start closing the connection: {}", e.what());
    }
}

} // namespace osr::net
