#include "osr/net/udp_server.hpp"

#include "osr/net/udp_detail.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

namespace osr::net {

using boost::asio::ip::udp;

namespace {

constexpr std::size_t receive_size = 16384;

// One run's socket, shared by its loop and by the server until stop().
struct loop_socket
{
    explicit loop_socket(boost::asio::io_context& c) : socket(c) {}

    // Held while a receive starts and while stop() cancels and closes, so
    // the two never touch the socket at once.
    std::mutex mutex;
    // Set by stop(): a loop that sees it ends, whatever its last receive
    // gave (a receive on the closed socket fails at once, and repeating it
    // would spin).
    std::atomic<bool> stopped{false};
    udp::socket socket;
};

const std::optional<int>& multicast_hops()
{
    static const std::optional<int> hops =
        detail::parse_multicast_hops(std::getenv("OSR_UDPM_HOPS"));
    return hops;
}

const std::optional<boost::asio::ip::address_v4>& multicast_interface()
{
    static const std::optional<boost::asio::ip::address_v4> iface =
        detail::parse_multicast_interface(std::getenv("OSR_UDPM_IFACE"));
    return iface;
}

// The receive loop. The guard is the first member, so it is released last,
// after the callback and the socket are gone.
struct receive_loop
{
    detail::count_guard guard;
    std::shared_ptr<loop_socket> loop;
    std::function<void(boost::asio::streambuf&)> callback;

    // Datagrams already queued are taken at once, without suspending the
    // coroutine: that halves the cost of each under load. After a run of
    // them the loop waits once, so a flood cannot hold the thread.
    static constexpr int queued_run = 16;
    int queued_left = queued_run;

    bool receive_queued(boost::asio::mutable_buffer space, udp::endpoint& sender, std::size_t& n,
                        boost::system::error_code& ec)
    {
        if (queued_left == 0) {
            queued_left = queued_run;
            return false;
        }
        std::lock_guard lock(loop->mutex);
        n = loop->socket.receive_from(space, sender, 0, ec);
        if (ec == boost::asio::error::would_block) {
            queued_left = queued_run;
            return false;
        }
        --queued_left;
        return true;
    }

    void operator()(const boost::asio::yield_context& yield)
    {
        boost::asio::streambuf buffer;
        boost::system::error_code ec;
        udp::endpoint sender;
        for (;;) {
            if (ec == boost::asio::error::operation_aborted || loop->stopped.load()) {
                return;
            }
            const auto space = buffer.prepare(receive_size);
            std::size_t n = 0;
            if (!receive_queued(space, sender, n, ec)) {
                n = detail::locked_async(loop->mutex, yield, ec, [&](auto handler) {
                    loop->socket.async_receive_from(space, sender, std::move(handler));
                });
            }
            if (ec || loop->stopped.load()) {
                continue;
            }
            buffer.commit(n);
            callback(buffer);
            // Whatever the callback left unread goes, so the next call sees
            // the next datagram alone.
            buffer.consume(buffer.size());
        }
    }
};

} // namespace

struct udp_server::state
{
    state(boost::asio::io_context& c, std::optional<boost::asio::ip::address_v4> g,
          unsigned short p)
        : context(c), group(g), port(p)
    {
    }

    boost::asio::io_context& context;
    std::optional<boost::asio::ip::address_v4> group;
    unsigned short port;
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t loops = 0;
    // The running loop's socket; empty while idle. Guarded by mutex.
    std::shared_ptr<loop_socket> current;
};

udp_server::udp_server(boost::asio::io_context& context,
                       std::optional<boost::asio::ip::address_v4> group, unsigned short port)
    : state_(std::make_unique<state>(context, group, port))
{
}

udp_server::~udp_server()
{
    stop();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->loops == 0; });
}

void udp_server::run(std::function<void(boost::asio::streambuf&)> callback)
{
    std::shared_ptr<loop_socket> loop;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->current) {
            throw std::runtime_error("already running!");
        }
        // Until it is bound, the socket is the new loop's alone: a failure
        // below closes it and leaves the server idle.
        loop = std::make_shared<loop_socket>(state_->context);
        auto& socket = loop->socket;
        socket.open(udp::v4());
        socket.set_option(udp::socket::reuse_address(true));
        if (state_->group) {
            if (const auto& hops = multicast_hops()) {
                if (*hops < 0 || *hops > 255) {
                    throw std::out_of_range("multicast hops value out of range");
                }
                socket.set_option(boost::asio::ip::multicast::hops(*hops));
            }
            const auto iface = multicast_interface().value_or(boost::asio::ip::address_v4::any());
            socket.set_option(boost::asio::ip::multicast::join_group(*state_->group, iface));
        }
        socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), state_->port));
        socket.non_blocking(true);
        state_->current = loop;
    }
    try {
        receive_loop body{detail::count_guard(state_->mutex, state_->idle, state_->loops), loop,
                          std::move(callback)};
        boost::asio::spawn(
            boost::asio::any_io_executor(boost::asio::make_strand(state_->context)),
            std::move(body),
            log_exception{fmt::format("udp receive loop on port {}", state_->port)});
    } catch (...) {
        stop();
        throw;
    }
}

void udp_server::stop()
{
    std::shared_ptr<loop_socket> loop;
    {
        std::lock_guard lock(state_->mutex);
        loop = std::move(state_->current);
    }
    if (!loop) {
        return;
    }
    std::lock_guard lock(loop->mutex);
    loop->stopped.store(true);
    boost::system::error_code ignored;
    loop->socket.cancel(ignored);
    loop->socket.close(ignored);
}

namespace detail {

std::optional<int> parse_multicast_hops(const char* text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<boost::asio::ip::address_v4> parse_multicast_interface(const char* text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(text, ec);
    if (ec) {
        return std::nullopt;
    }
    return address;
}

} // namespace detail

} // namespace osr::net
