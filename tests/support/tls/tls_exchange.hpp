// The HTTP side of the TLS test server: reading a request and writing a
// response, in units of their own for the weight of Beast's parser and
// serializer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "osr/net/http_exchange.hpp"

namespace osr::test::detail {

// What the reader reports as the request arrives.
struct request_reader
{
    bool hash_body = true;
    // The bytes of each read, as they came.
    std::function<void(const char* data, std::size_t n)> received;
    // The peer sent close_notify before the request was complete.
    std::function<void()> close_notify;
};

struct received_request
{
    std::string target;
    std::string body_sha256; // lower-case hexadecimal, empty unless hashed
};

// Reads one request, answering an Expect: 100-continue; none when the peer
// stopped before it was complete.
std::optional<received_request> read_request(net::ssl_stream& s,
                                             const boost::asio::yield_context& yield,
                                             const request_reader& reader);

// Writes a response with the status and body, and a header field of
// padding_bytes bytes unless that is 0.
void write_response(net::ssl_stream& s, const boost::asio::yield_context& yield, unsigned status,
                    std::string body, std::size_t padding_bytes, boost::system::error_code& ec);

} // namespace osr::test::detail
