/*
 * Starts the server's coroutines and hands tests copies of the records, taken under the mutex, so
 * that later updates don't change what a test holds.
 */
#include "tests/support/tls/tls_server_impl.hpp"

#include <boost/context/fixedsize_stack.hpp>

namespace osr::test {

void tls_test_server::impl::spawn(std::function<void(asio::yield_context)> fn)
{
    asio::spawn(
        io, std::allocator_arg, boost::context::fixedsize_stack{1 << 20},
        [fn = std::move(fn)](asio::yield_context yield) {
            // Only std::exception is caught: the forced unwind by which Boost.Context destroys a
            // suspended coroutine must pass through.
            try {
                fn(yield);
            } catch (const std::exception&) {
                // A test sees the failure in its records; the server goes on.
            }
        },
        [](std::exception_ptr) {});
}

tls_test_server::tls_test_server(const tls_identity& identity, server_script script,
                                 std::uint16_t port)
    : impl_{std::make_unique<impl>(identity, std::move(script), port)}
{
}

tls_test_server::~tls_test_server() = default;

std::uint16_t tls_test_server::port() const
{
    // Needs no lock: the constructor sets the port before it starts the thread.
    return impl_->bound_port;
}

std::vector<connection_record> tls_test_server::connections() const
{
    std::lock_guard lock{impl_->m};
    return impl_->records;
}

std::vector<connection_record>
tls_test_server::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock{impl_->m};
    // Each update wakes this to count the ended records again. After a timeout fewer than n may
    // have ended, so callers check what they get.
    impl_->cv.wait_for(lock, timeout, [&] {
        return std::count_if(impl_->records.begin(), impl_->records.end(),
                             [](const connection_record& r) { return r.ended; }) >=
               static_cast<std::ptrdiff_t>(n);
    });
    return impl_->records;
}

} // namespace osr::test
