// Receives UDP datagrams on a port, optionally after joining an IPv4
// multicast group, and hands each to a callback from a receive loop (a
// coroutine on the host's I/O context). Knows nothing of OSC.
#pragma once

#include <boost/asio/basic_streambuf_fwd.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace osr::net {

class udp_server
{
public:
    // Opens nothing until run().
    udp_server(boost::asio::io_context& context, std::optional<boost::asio::ip::address_v4> group,
               unsigned short port);
    udp_server(const udp_server&) = delete;
    udp_server& operator=(const udp_server&) = delete;
    // Stops, then waits until every loop the server started has ended: it must
    // not run on the context's only thread, nor after the context stopped.
    ~udp_server();

    // Opens and binds a socket on 0.0.0.0 (address reuse on; the group joined
    // first, with the hop count and interface that OSR_UDPM_HOPS and
    // OSR_UDPM_IFACE give, read once per process), then starts the receive
    // loop and returns. The callback sees exactly one datagram (at most 16,384
    // bytes) per call; calls never overlap. Throws std::runtime_error
    // "already running!" while running, std::out_of_range "multicast hops
    // value out of range", or boost::system::system_error; the server then
    // stays idle. An exception from the callback ends the loop and is logged;
    // the socket stays open until stop().
    void run(std::function<void(boost::asio::basic_streambuf<>&)> callback);

    // Ends the loop: no callback starts after it returns (unless it is called
    // from the callback, which then returns first), and the socket is closed.
    void stop();

private:
    struct state;

    std::unique_ptr<state> state_;
};

namespace detail {
// The leading base-10 integer of the text (blanks and a sign allowed), or
// none when there is no text, no leading integer, or it exceeds 32 bits.
std::optional<int> parse_multicast_hops(const char* text);
// A dotted-quad address, or none.
std::optional<boost::asio::ip::address_v4> parse_multicast_interface(const char* text);
} // namespace detail

} // namespace osr::net
