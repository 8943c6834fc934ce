#include "tests/support/tls/tls_test_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/context/fixedsize_stack.hpp>
#include <openssl/evp.h>

#include "osr/net/http_exchange.hpp"

namespace osr::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using stream_type = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;

// Counts and hashes a request body instead of keeping it, so that a body of
// any size passes through with constant memory.
struct counting_body
{
    struct value_type
    {
        std::uint64_t count = 0;
        bool hash = true;
        std::shared_ptr<EVP_MD_CTX> sha;

        void start()
        {
            sha.reset(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
                throw std::runtime_error{"EVP_DigestInit_ex failed"};
        }

        // Empty when hashing is off.
        std::string hex_digest()
        {
            if (!hash)
                return {};
            if (!sha)
                start();
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(sha.get(), md, &len);
            static constexpr char digits[] = "0123456789abcdef";
            std::string out;
            for (unsigned i = 0; i < len; ++i) {
                out += digits[md[i] >> 4];
                out += digits[md[i] & 15];
            }
            return out;
        }
    };

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& value) : value_{value}
        {
        }
        void init(const boost::optional<std::uint64_t>&, error_code& ec)
        {
            if (value_.hash)
                value_.start();
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec)
        {
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                if (value_.sha)
                    EVP_DigestUpdate(value_.sha.get(), b.data(), b.size());
                n += b.size();
            }
            value_.count += n;
            ec = {};
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& value_;
    };
};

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

        std::string target;
        if (!read_request(s, idx, target, yield))
            return;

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
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.body() = std::move(body);
        if (script.reply == server_reply::echo_target)
            res.body() = target;
        if (script.reply == server_reply::huge_header)
            res.set("X-Padding", std::string(huge_header_bytes, 'h'));
        if (script.reply == server_reply::huge_body)
            res.body() = std::string(huge_body_bytes, 'b');
        res.prepare_payload();
        // The client's own writes, with far fewer templates than Beast's
        // asynchronous ones.
        osr::net::coroutine_stream io{s, yield};
        http::write(io, res, ec);
        if (ec)
            return;
        drain(s, idx, yield);
    }

    // Reads one request, recording what arrives; false when the peer stopped
    // before it was complete.
    bool read_request(stream_type& s, std::size_t idx, std::string& target,
                      asio::yield_context yield)
    {
        http::request_parser<counting_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.get().body().hash = script.hash_bodies;
        parser.eager(true);
        boost::beast::flat_buffer pending;
        bool continue_sent = false;
        while (!parser.is_done()) {
            error_code ec;
            std::size_t n = osr::net::read_some(s, pending.prepare(64 * 1024), yield, ec);
            if (ec) {
                if (ec == asio::error::eof)
                    update(idx, [](connection_record& r) { r.close_notify_received = true; });
                return false;
            }
            pending.commit(n);
            record(idx, static_cast<const char*>(pending.cdata().data()) + pending.size() - n, n);
            while (pending.size() != 0 && !parser.is_done()) {
                error_code pec;
                std::size_t used = parser.put(pending.cdata(), pec);
                pending.consume(used);
                if (pec == http::error::need_more)
                    break;
                if (pec)
                    return false;
            }
            if (parser.is_header_done() && !continue_sent &&
                boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                continue_sent = true;
                static constexpr char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
                osr::net::coroutine_stream io{s, yield};
                asio::write(io, asio::buffer(interim, sizeof interim - 1), ec);
                if (ec)
                    return false;
            }
        }
        target = std::string{parser.get().target()};
        auto digest = parser.get().body().hex_digest();
        update(idx, [&](connection_record& r) {
            r.request_complete = true;
            r.target = target;
            r.body_sha256 = std::move(digest);
        });
        return true;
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
