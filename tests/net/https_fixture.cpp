/*
 * Runs a test's coroutine to its end on the fixture's I/O context and hands its failure back to
 * the test. failure_of calls run, which calls spawn and drives the context for at most 10 s. An
 * exception travels back through the completion handler; failure_of turns a system_error into its
 * code and lets other exceptions through.
 */
#include "tests/net/https_fixture.hpp"

namespace osr::test {

https_test::https_test()
{
    ssl.load_verify_file(certs.ca.string());
}

https_test::~https_test() = default;

void https_test::spawn(coroutine fn, std::function<void(std::exception_ptr)> done)
{
    asio::spawn(asio::make_strand(io), std::move(fn), std::move(done));
}

void https_test::run(coroutine fn)
{
    std::exception_ptr error;
    spawn(std::move(fn), [&](std::exception_ptr e) { error = e; });
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "work was left on the I/O context";
    // A context that ran out of work stays stopped, and a second run in the same test would return
    // at once without this.
    io.restart();
    if (error)
        std::rethrow_exception(error);
}

std::optional<boost::system::error_code> https_test::failure_of(coroutine fn)
{
    try {
        run(std::move(fn));
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return std::nullopt;
}

} // namespace osr::test
