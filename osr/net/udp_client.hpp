// Sends single UDP datagrams whose bytes a writer produces, each from a
// coroutine of its own on the host's I/O context. Knows nothing of OSC.
#pragma once

#include <boost/asio/basic_streambuf_fwd.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace osr::net {

class udp_client
{
public:
    // Opens an IPv4 socket at once; throws boost::system::system_error when
    // it cannot. The address and port are the owner's configured destination.
    udp_client(boost::asio::io_context& context, boost::asio::ip::address_v4 address,
               unsigned short port);
    udp_client(const udp_client&) = delete;
    udp_client& operator=(const udp_client&) = delete;
    // Waits until every send in flight has ended, so none outlives the socket.
    ~udp_client();

    // Returns at once; a coroutine on a thread that runs the context calls the
    // writer with an empty streambuf and sends its bytes as one datagram. A
    // failed send ends there: nothing is retried or thrown.
    template <class Writer>
    void send(boost::asio::ip::address_v4 address, unsigned short port, Writer writer)
    {
        send_erased(address, port,
                    std::function<void(boost::asio::basic_streambuf<>&)>(std::move(writer)));
    }

    // Completes every send in flight with operation_aborted; later sends work.
    void cancel();

    boost::asio::ip::address_v4 address() const { return address_; }
    unsigned short port() const { return port_; }

private:
    struct state;

    void send_erased(boost::asio::ip::address_v4 address, unsigned short port,
                     std::function<void(boost::asio::basic_streambuf<>&)> writer);

    boost::asio::ip::address_v4 address_;
    unsigned short port_;
    std::unique_ptr<state> state_;
};

} // namespace osr::net
