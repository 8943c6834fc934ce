#include "osr/net/udp_client.hpp"

#include "osr/net/udp_detail.hpp"
#include "osr/util/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace osr::net {

using boost::asio::ip::udp;

struct udp_client::state
{
    explicit state(boost::asio::io_context& c) : context(c), socket(c) {}

    boost::asio::io_context& context;
    // Held while a send starts and while cancel() runs.
    std::mutex socket_mutex;
    udp::socket socket;
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t sends = 0;
};

namespace {

// One send: the guard is the first member, so it is released last, after
// the writer and the buffer are gone.
struct send_task
{
    detail::count_guard guard;
    std::mutex* socket_mutex;
    udp::socket* socket;
    udp::endpoint destination;
    std::function<void(boost::asio::streambuf&)> writer;

    void operator()(const boost::asio::yield_context& yield)
    {
        boost::asio::streambuf datagram;
        writer(datagram);
        boost::system::error_code ec;
        detail::locked_async(*socket_mutex, yield, ec, [&](auto handler) {
            socket->async_send_to(datagram.data(), destination, std::move(handler));
        });
        if (ec) {
            // No route, refused or cancelled: this datagram is lost, the
            // next send tries afresh. Trace only, as a send may fail 100
            // times a second.
            util::logger()->trace("udp send to {}:{} failed: {}", destination.address().to_string(),
                                  destination.port(), ec.message());
        }
    }
};

} // namespace

udp_client::udp_client(boost::asio::io_context& context, boost::asio::ip::address_v4 address,
                       unsigned short port)
    : address_(address), port_(port), state_(std::make_unique<state>(context))
{
    state_->socket.open(udp::v4());
}

udp_client::~udp_client()
{
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->sends == 0; });
}

void udp_client::send_erased(boost::asio::ip::address_v4 address, unsigned short port,
                             std::function<void(boost::asio::streambuf&)> writer)
{
    send_task task{detail::count_guard(state_->mutex, state_->idle, state_->sends),
                   &state_->socket_mutex, &state_->socket, udp::endpoint(address, port),
                   std::move(writer)};
    boost::asio::spawn(boost::asio::any_io_executor(boost::asio::make_strand(state_->context)),
                       std::move(task), log_exception{"udp send"});
}

void udp_client::cancel()
{
    std::lock_guard lock(state_->socket_mutex);
    boost::system::error_code ignored;
    state_->socket.cancel(ignored);
}

} // namespace osr::net
