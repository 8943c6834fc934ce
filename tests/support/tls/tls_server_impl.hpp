// The TLS test server's state, shared by its units: tls_test_server.cpp
// accepts and keeps the records, tls_server_session.cpp serves each
// connection.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "tests/support/tls/tls_test_server.hpp"

namespace osr::test {

// For the server's units only.
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using stream_type = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;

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
    // compiled once (tls_test_server.cpp).
    void spawn(std::function<void(asio::yield_context)> fn);
    // Accepts connections and serves each in a coroutine of its own, until
    // the acceptor closes (tls_server_session.cpp, as the sessions).
    void accept_loop(asio::yield_context yield);

    // One connection: the handshake, then the request and the answer as
    // the script says (tls_server_session.cpp).
    void session(stream_type& s, std::size_t idx, asio::yield_context yield);
    // Reads on until the peer stops. A close_notify is answered with ours
    // unless the script says otherwise; then the connection is held until
    // the peer drops it.
    void drain(stream_type& s, std::size_t idx, asio::yield_context yield);
    void drain_tcp(stream_type& s, asio::yield_context yield);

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

} // namespace osr::test
