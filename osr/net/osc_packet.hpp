// OSC messages in and out of the UDP transport's datagram buffers.
#pragma once

#include "osr/net/osc.hpp"
#include "osr/util/function_ref.hpp"

#include <boost/asio/basic_streambuf_fwd.hpp>

#include <cstddef>

namespace osr::net::osc {

// Bytes of a datagram that are looked at; the rest is ignored.
inline constexpr std::size_t max_packet_size = 4096;

// Parses the first max_packet_size readable bytes of one datagram (consuming
// them) and hands the message to the receiver, whatever its error. The
// receiver answers whether an entry held the address; a malformed message
// that none held gets one trace-level line, so a flood of them stays quiet.
void on_osc_packet(boost::asio::basic_streambuf<>& datagram,
                   util::function_ref<bool(const message&)> receiver);

// Appends the message's packet; nothing when its error is set.
void write_packet(const message_builder& m, boost::asio::basic_streambuf<>& out);

} // namespace osr::net::osc
