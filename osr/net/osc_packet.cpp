/*
 * Moves OSC messages between Asio stream buffers and the codec: one function copies a datagram
 * out, parses it and passes it to a callback, the other encodes a message directly into a buffer.
 */
#include "osr/net/osc_packet.hpp"
#include "osr/util/log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace osr::net::osc {

void on_osc_packet(boost::asio::streambuf& datagram,
                   util::function_ref<bool(const message&)> receiver)
{
    const std::size_t n = std::min(datagram.size(), max_packet_size);
    std::vector<char> bytes(n);
    boost::asio::buffer_copy(boost::asio::buffer(bytes), datagram.data(), n);
    datagram.consume(n);
    const message m(std::move(bytes));
    if (!receiver(m) && m.error() != no_error) {
        util::logger()->trace("dropped malformed osc datagram of {} bytes (error {})", n,
                              static_cast<int>(m.error()));
    }
}

void write_packet(const message_builder& m, boost::asio::streambuf& out)
{
    const std::size_t n = m.size();
    if (n == 0) {
        return;
    }
    // A streambuf prepares one contiguous region, whose bytes become readable only with the
    // commit.
    const auto space = out.prepare(n);
    m.write(static_cast<char*>(space.data()));
    out.commit(n);
}

} // namespace osr::net::osc
