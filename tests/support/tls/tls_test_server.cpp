#include "tests/support/tls/tls_test_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/context/fixedsize_stack.hpp>

#include "tests/support/tls/tls_exchange.hpp"

namespace osr::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using stream_type = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;

constexpr std::size_t huge_header_bytes = 10 * 1024;
constexpr std::size_t huge_body_bytes = 9 * 1024 * 1024;

} // namespace

struct tls_test_server::impl
{
    impl(const tls_identity& identity, server_script s, std::uint16_t port)
        : ssl{asio::ssl::context::tls_server}, acceptor{io}, script{std::move(s)}
    {
        ssl.use_certificate_chain_file(identity.certificate.string());
        ssl.use_private_key_file(identity.private_key.string(), asio::ssl::context::pem);
        tcp::endpoint ep{asio::ip::make_address_v4("127.0.0.1"), port};
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address{true});
        if (script.reply == server_reply::never_read)
            // Fills up sooner, so a writer stalls after fewer bytes.
            acceptor.set_option(tcp::socket::receive_buffer_size{4096});
        acceptor.bind(ep);
        acceptor.listen();
        bound_port = acceptor.local_endpoint().port();
        spawn([this](asio::yield_context yield) { accept_loop(yield); });
        thread = std::thread{[this] { io.run(); }};
    }

    ~impl()
    {
        asio::post(io, [this] {
            error_code ignored;
            acceptor.close(ignored);
            for (auto& weak : streams)
                if (auto s = weak.lock())
                    s->lowest_layer().close(ignored);
        });
        thread.join();
    }

    // One coroutine type for all, so that the coroutine machinery is
    // compiled once.
    void spawn(std::function<void(asio::yield_context)> fn)
    {
        asio::spawn(
            io, std::allocator_arg, boost::context::fixedsize_stack{1 << 20},
            [fn = std::move(fn)](asio::yield_context yield) {
                try {
                    fn(yield);
                } catch (const std::exception&) {
                    // A test sees the failure in its records; the server goes on.
                }
            },
            [](std::exception_ptr) {});
    }

    void accept_loop(asio::yield_context yield)
    {
        for (;;) {
            auto s = std::make_shared<stream_type>(io, ssl);
            error_code ec;
            acceptor.async_accept(s->next_layer(), yield[ec]);
            if (ec)
                return;
            streams.push_back(s);
            std::size_t idx = add_record();
            spawn([this, s, idx](asio::yield_context y) {
                session(*s, idx, y);
                error_code ignored;
                s->lowest_layer().close(ignored);
                update(idx, [](connection_record& r) { r.ended = true; });
            });
        }
    }

    void session(stream_type& s, std::size_t idx, asio::yield_context yield)
    {
        error_code ec;
        if (script.reply == server_reply::silent_accept) {
            drain_tcp(s, yield);
            return;
        }
        s.async_handshake(asio::ssl::stream_base::server, yield[ec]);
        if (ec)
            return;
        update(idx, [](connection_record& r) { r.handshake_done = true; });
        if (script.reply == server_reply::never_read) {
            // Until the server stops and closes the socket.
            s.next_layer().async_wait(tcp::socket::wait_error, yield[ec]);
            return;
        }

        auto request = detail::read_request(
            s, yield,
            {.hash_body = script.hash_bodies,
             .received = [&](const char* data, std::size_t n) { record(idx, data, n); },
             .close_notify =
                 [&] { update(idx, [](connection_record& r) { r.close_notify_received = true; }); }});
        if (!request)
            return;
        update(idx, [&](connection_record& r) {
            r.request_complete = true;
            r.target = request->target;
            r.body_sha256 = request->body_sha256;
        });
        const std::string& target = request->target;

        switch (script.reply) {
        case server_reply::close_without_answer:
            s.async_shutdown(yield[ec]);
            if (!ec)
                update(idx, [](connection_record& r) { r.close_notify_received = true; });
            return;
        case server_reply::close_without_close_notify:
            s.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
            drain(s, idx, yield);
            return;
        case server_reply::never_answer:
            drain(s, idx, yield);
            return;
        default:
            break;
        }

        unsigned status = script.status;
        std::string body = script.body;
        for (const auto& route : script.routes) {
            if (target.starts_with(route.target_prefix)) {
                status = route.status;
                body = route.body;
                break;
            }
        }
        if (script.reply == server_reply::echo_target)
            body = target;
        if (script.reply == server_reply::huge_body)
            body = std::string(huge_body_bytes, 'b');
        detail::write_response(s, yield, status, std::move(body),
                               script.reply == server_reply::huge_header ? huge_header_bytes : 0,
                               ec);
        if (ec)
            return;
        drain(s, idx, yield);
    }

    // Reads on until the peer stops. A close_notify is answered with ours
    // unless the script says otherwise; then the connection is held until
    // the peer drops it.
    void drain(stream_type& s, std::size_t idx, asio::yield_context yield)
    {
        char buf[4096];
        for (;;) {
            error_code ec;
            std::size_t n = osr::net::read_some(s, asio::buffer(buf), yield, ec);
            if (ec) {
                if (ec != asio::error::eof)
                    return;
                update(idx, [](connection_record& r) { r.close_notify_received = true; });
                if (script.answer_close_notify)
                    s.async_shutdown(yield[ec]);
                else
                    drain_tcp(s, yield);
                return;
            }
            record(idx, buf, n);
        }
    }

    void drain_tcp(stream_type& s, asio::yield_context yield)
    {
        char buf[4096];
        error_code ec;
        while (!ec)
            s.next_layer().async_read_some(asio::buffer(buf), yield[ec]);
    }

    std::size_t add_record()
    {
        std::lock_guard lock{m};
        records.emplace_back();
        return records.size() - 1;
    }

    void record(std::size_t idx, const char* data, std::size_t n)
    {
        update(idx, [&](connection_record& r) {
            r.received_bytes += n;
            auto keep =
                std::min(n, script.record_limit - std::min(script.record_limit, r.received.size()));
            r.received.append(data, keep);
        });
    }

    template <class Fn> void update(std::size_t idx, Fn fn)
    {
        {
            std::lock_guard lock{m};
            fn(records[idx]);
        }
        cv.notify_all();
    }

    asio::io_context io;
    asio::ssl::context ssl;
    tcp::acceptor acceptor;
    server_script script;
    std::uint16_t bound_port = 0;
    std::vector<std::weak_ptr<stream_type>> streams;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<connection_record> records;
    std::thread thread;
};

tls_test_server::tls_test_server(const tls_identity& identity, server_script script,
                                 std::uint16_t port)
    : impl_{std::make_unique<impl>(identity, std::move(script), port)}
{
}

tls_test_server::~tls_test_server() = default;

std::uint16_t tls_test_server::port() const
{
    return impl_->bound_port;
}

std::vector<connection_record> tls_test_server::connections() const
{
    std::lock_guard lock{impl_->m};
    return impl_->records;
}

std::vector<connection_record>
tls_test_server::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock{impl_->m};
    impl_->cv.wait_for(lock, timeout, [&] {
        return std::count_if(impl_->records.begin(), impl_->records.end(),
                             [](const connection_record& r) { return r.ended; }) >=
               static_cast<std::ptrdiff_t>(n);
    });
    return impl_->records;
}

} // namespace osr::test
