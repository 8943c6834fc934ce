/*
 * Provides an HTTP client for tests that must not reach the network: both of its send calls throw
 * std::runtime_error("offline") before touching the request or the yield context. The client owns
 * the io_context and TLS context that its base class is constructed with.
 */
#include "tests/support/offline_http_client.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>

namespace osr::test {
namespace {

class offline_client final : public net::http_client
{
public:
    offline_client() : net::http_client{io_, ssl_} {}
    net::string_response send_request(net::string_request, const std::string&, const std::string&,
                                      boost::asio::yield_context) override
    {
        throw std::runtime_error("offline");
    }
    net::string_response send_request_file(net::file_request, const std::string&,
                                           const std::string&, net::progress_callback,
                                           boost::asio::yield_context) override
    {
        throw std::runtime_error("offline");
    }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_client};
};

} // namespace

net::http_client& offline_http_client()
{
    // Built on the first call and shared by later callers until the process exits.
    static offline_client client;
    return client;
}

} // namespace osr::test
