#pragma once

// What the account's requests and the project upload share: the request to
// the account service as its fields stand on the wire, and the coroutine
// each request runs in.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "osr/net/http_client.hpp"
#include "osr/net/log_exception.hpp"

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
// once instead of writing into the neighbouring memory.
template <class Body>
void spawn_on_new_strand(net::http_client& client, std::size_t stack_size, const char* what,
                         Body body)
{
    boost::asio::spawn(boost::asio::make_strand(client.io_context()), std::allocator_arg,
                       boost::context::protected_fixedsize_stack{stack_size}, std::move(body),
                       net::log_exception{what});
}

} // namespace osr::model::detail
