// Opening and closing the TLS connection of one request, and the deadline of
// each step on it. Internal to the HTTPS client: it brings in Asio's socket,
// TLS and coroutine headers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/system_error.hpp>

namespace osr::net {

using ssl_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using step_duration = std::chrono::steady_clock::duration;

// Bounds each step on one connection in time with a single timer: a step
// still running when its time is up has the socket's operations cancelled and
// fails with timed_out. The timer wakes at most once per timeout, so a step
// costs two clock readings rather than a timer of its own (an upload makes
// one step of every 4 KiB). The timer runs on the caller's strand and never
// beside the coroutine's own use of the socket.
class connection_deadline
{
public:
    connection_deadline(const boost::asio::yield_context& yield, step_duration timeout);
    ~connection_deadline();
    connection_deadline(const connection_deadline&) = delete;
    connection_deadline& operator=(const connection_deadline&) = delete;

    step_duration timeout() const noexcept;
    // The stream whose steps are bounded from now on.
    void watch(std::shared_ptr<ssl_stream> stream);
    // True once the running step has been cut off.
    bool expired() const noexcept;

    // Runs step(yield[ec]) within the deadline and throws its failure.
    template <class Step> auto run(const boost::asio::yield_context& yield, Step&& step)
    {
        return run_with_error(
            [&](boost::system::error_code& ec) { return step(yield[ec]); });
    }

    // Runs step(ec) within the deadline and throws its failure: the step's
    // operations suspend the coroutine (coroutine_stream) and report their
    // failure in ec.
    template <class Step> auto run_with_error(Step&& step)
    {
        boost::system::error_code ec;
        begin();
        if constexpr (std::is_void_v<decltype(step(ec))>) {
            step(ec);
            end(ec);
        } else {
            auto result = step(ec);
            end(ec);
            return result;
        }
    }

private:
    // The timer and its bookkeeping live in ssl_stream.cpp, so that each unit
    // running steps does not instantiate the timer's machinery again.
    struct state;

    void begin();
    // A failure that the deadline caused reads as timed_out.
    void end(boost::system::error_code ec);

    std::shared_ptr<state> state_;
};

// Resolves the host, connects to the first address that accepts, and
// performs the TLS handshake with the host as server name, verifying the
// certificate chain against the context's trust store and the host name
// against the certificate, each step within the deadline. A failure here
// releases the stream at once.
std::shared_ptr<ssl_stream> connect_ssl_stream(boost::asio::io_context& io,
                                               boost::asio::ssl::context& ssl,
                                               const std::string& host, const std::string& port,
                                               connection_deadline& deadline,
                                               boost::asio::yield_context yield);

// Starts the closing handshake on a strand of its own, bounded by timeout,
// and returns at once; the outcome is ignored and the last share of the
// stream closes the socket.
void close_ssl_stream(std::shared_ptr<ssl_stream> stream, step_duration timeout) noexcept;

} // namespace osr::net
