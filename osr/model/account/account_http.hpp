#pragma once

// What the account's requests and the project upload share: the request to
// the account service as its fields stand on the wire, and the coroutine
// each request runs in.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/spawn.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "osr/net/http_client.hpp"

namespace osr::model::detail {

inline constexpr const char* account_port = "443";

// A POST of a JSON body to the account service; Host, User-Agent, Accept and
// Content-Type in this order. The caller adds Authorization and prepares the
// payload.
inline net::string_request account_request(const std::string& host, const char* target,
                                           std::string body)
{
    namespace http = boost::beast::http;
    net::string_request req{http::verb::post, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::user_agent, "Boost.Beast/330");
    req.set(http::field::accept, "*/*");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    return req;
}

// Runs body(yield) as a coroutine on a new strand of the client's I/O
// context. The stack has a guard page below it, so an overflow faults at
// once instead of writing into the neighbouring memory. The body comes as one
// type, so that the coroutine machinery is compiled once (account_http.cpp).
void spawn_on_new_strand(net::http_client& client, std::size_t stack_size, const char* what,
                         std::function<void(boost::asio::yield_context)> body);

} // namespace osr::model::detail
