/*
 * Starts a function as a stackful coroutine on a strand of its own.
 */
#include "osr/model/account/account_http.hpp"

#include <memory>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "osr/net/log_exception.hpp"

namespace osr::model::detail {

void spawn_on_new_strand(net::http_client& client, std::size_t stack_size, const char* what,
                         std::function<void(boost::asio::yield_context)> body)
{
    // std::allocator_arg picks the spawn overload that takes a stack allocator; log_exception is
    // the completion handler and receives what the body throws.
    boost::asio::spawn(boost::asio::make_strand(client.io_context()), std::allocator_arg,
                       boost::context::protected_fixedsize_stack{stack_size}, std::move(body),
                       net::log_exception{what});
}

} // namespace osr::model::detail
