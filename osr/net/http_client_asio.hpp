// The HTTPS client over Asio's TLS stream and Beast.
//
// Every network step of a request (resolve, connect, handshake, each write,
// the read of the response, the closing handshake) must complete within the
// step timeout, or it fails with boost::asio::error::timed_out, so a server
// that stops answering cannot hold a request for ever. The calling coroutine
// must run on a strand: the deadlines cancel the socket from that strand.
#pragma once

#include <chrono>

#include "osr/net/http_client.hpp"

namespace osr::net {

class http_client_asio final : public http_client
{
public:
    static constexpr std::chrono::steady_clock::duration default_step_timeout =
        std::chrono::seconds{30};

    http_client_asio(boost::asio::io_context& io, boost::asio::ssl::context& ssl,
                     std::chrono::steady_clock::duration step_timeout = default_step_timeout);

    string_response send_request(string_request req, const std::string& host,
                                 const std::string& port,
                                 boost::asio::yield_context yield) override;
    string_response send_request_file(file_request req, const std::string& host,
                                      const std::string& port, progress_callback progress,
                                      boost::asio::yield_context yield) override;

    std::chrono::steady_clock::duration step_timeout() const noexcept { return step_timeout_; }

private:
    std::chrono::steady_clock::duration step_timeout_;
};

} // namespace osr::net
