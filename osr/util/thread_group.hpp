#pragma once

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace osr::util {

// Runs `context` on `count` threads and returns when all of them have ended
// (the context ran out of work or was stopped). Blocks the caller: hosts call
// it from a thread of their own. Adds no work guard and never restarts the
// context. A handler that throws is logged and its thread goes on running.
void run_in_thread_group(boost::asio::io_context& context, unsigned count);

} // namespace osr::util
