/*
 * Serves connections on the server's one thread: accept_loop gives each accepted stream a record
 * and a coroutine, and session takes it through handshake, request and scripted answer. The index
 * ties a connection to its record, which it changes through record and update, under the mutex and
 * with a wake-up for waiting tests. Where the client is to end the connection, drain and drain_tcp
 * keep reading until it does.
 */
#include "tests/support/tls/tls_server_impl.hpp"

#include <boost/asio/ssl/error.hpp>

#include "tests/support/tls/tls_exchange.hpp"

namespace osr::test {
namespace {

// The padding value alone takes 10 * 1024 = 10,240 bytes; the status line and the other fields
// come on top.
constexpr std::size_t huge_header_bytes = 10 * 1024;
constexpr std::size_t huge_body_bytes = 9 * 1024 * 1024;

} // namespace

void tls_test_server::impl::accept_loop(asio::yield_context yield)
{
    for (;;) {
        auto s = std::make_shared<stream_type>(io, ssl);
        error_code ec;
        acceptor.async_accept(s->next_layer(), yield[ec]);
        if (ec)
            return;
        // Kept as a weak pointer, so that the destructor can close a stream still in use; the
        // coroutine's captured s keeps it alive.
        streams.push_back(s);
        std::size_t idx = add_record();
        spawn([this, s, idx](asio::yield_context y) {
            session(*s, idx, y);
            error_code ignored;
            s->lowest_layer().close(ignored);
            // Set last, so that a test waiting for ended connections finds this record complete.
            update(idx, [](connection_record& r) { r.ended = true; });
        });
    }
}

void tls_test_server::impl::session(stream_type& s, std::size_t idx, asio::yield_context yield)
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
        // Asio's shutdown sends our close_notify and waits for the peer's, so success means that
        // the client's has arrived.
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
    // The first match wins: with prefixes /a and then /a/b, the target /a/b gets the answer of /a.
    // An empty prefix matches every target.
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
    // Closing at once with bytes unread could reset the connection and cost the client the end of
    // the answer.
    drain(s, idx, yield);
}

// Reads on until the peer stops. A close_notify is answered with ours
// unless the script says otherwise; then the connection is held until
// the peer drops it.
void tls_test_server::impl::drain(stream_type& s, std::size_t idx, asio::yield_context yield)
{
    char buf[4096];
    for (;;) {
        error_code ec;
        std::size_t n = osr::net::read_some(s, asio::buffer(buf), yield, ec);
        if (ec) {
            // Asio's TLS stream reports eof for a close_notify, but stream_truncated for a TCP
            // close without one, which leaves the record unmarked.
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

void tls_test_server::impl::drain_tcp(stream_type& s, asio::yield_context yield)
{
    char buf[4096];
    error_code ec;
    // Raw bytes are dropped unrecorded until the first error, such as the peer's close or the
    // destructor's.
    while (!ec)
        s.next_layer().async_read_some(asio::buffer(buf), yield[ec]);
}

} // namespace osr::test
