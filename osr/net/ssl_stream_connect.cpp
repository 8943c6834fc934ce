// Opening the connection, a unit of its own for its share of the resolver's,
// the socket's and the handshake's machinery.
#include "osr/net/ssl_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace osr::net {

namespace {

using boost::asio::ip::tcp;

// The resolver's thread cannot be interrupted once getaddrinfo runs, so a
// missed deadline leaves the lookup behind instead of cancelling it: the
// state it completes into is shared with its handler.
tcp::resolver::results_type resolve(const std::string& host, const std::string& port,
                                    step_duration timeout, const boost::asio::yield_context& yield)
{
    struct lookup
    {
        explicit lookup(const boost::asio::any_io_executor& ex) : resolver{ex}, timer{ex} {}
        tcp::resolver resolver;
        boost::asio::steady_timer timer;
        bool done = false;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
    };
    auto st = std::make_shared<lookup>(yield.get_executor());
    st->timer.expires_after(timeout);
    st->resolver.async_resolve(host, port, tcp::resolver::address_configured,
                               [st](boost::system::error_code ec, tcp::resolver::results_type r) {
                                   st->done = true;
                                   st->ec = ec;
                                   st->results = std::move(r);
                                   st->timer.cancel();
                               });
    boost::system::error_code ignored;
    st->timer.async_wait(yield[ignored]);
    if (!st->done) {
        st->resolver.cancel();
        throw boost::system::system_error{boost::asio::error::timed_out};
    }
    if (st->ec)
        throw boost::system::system_error{st->ec};
    return std::move(st->results);
}

} // namespace

std::shared_ptr<ssl_stream> connect_ssl_stream(boost::asio::io_context& io,
                                               boost::asio::ssl::context& ssl,
                                               const std::string& host, const std::string& port,
                                               connection_deadline& deadline,
                                               boost::asio::yield_context yield)
{
    auto endpoints = resolve(host, port, deadline.timeout(), yield);
    auto stream = std::make_shared<ssl_stream>(io, ssl);
    deadline.watch(stream);

    deadline.run(yield, [&](auto&& token) {
        // Once the deadline has passed, the remaining addresses are skipped
        // instead of each getting a fresh attempt.
        return boost::asio::async_connect(
            stream->lowest_layer(), endpoints,
            [&deadline](const boost::system::error_code&, const tcp::endpoint&) {
                return !deadline.expired();
            },
            token);
    });

    if (!SSL_set_tlsext_host_name(stream->native_handle(), host.c_str()))
        throw boost::system::system_error{boost::system::error_code{
            static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()}};
    // Asio has OpenSSL release the record buffers after every read and
    // write; a file body sent in 4 KiB pieces would allocate and free 16 KiB
    // for each, and each such allocation sorts whatever small blocks other
    // threads have freed into this thread's heap since the last one.
    SSL_clear_mode(stream->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    stream->set_verify_mode(boost::asio::ssl::verify_peer);
    stream->set_verify_callback(boost::asio::ssl::host_name_verification{host});

    deadline.run(yield, [&](auto&& token) {
        return stream->async_handshake(boost::asio::ssl::stream_base::client, token);
    });
    return stream;
}

} // namespace osr::net
