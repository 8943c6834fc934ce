/*
 * Runs many HTTPS requests at once on one I/O context shared by four threads and checks that each
 * gets its own answer. The coroutines are set up first, the threads then run the context until it
 * has no work left, and the results are compared after the threads have been joined. Coroutines do
 * not assert themselves; they report through a locked list and two atomic counters.
 */
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/net/https_fixture.hpp"

namespace osr::test {
namespace {

// OpenSSL fills a certificate's extension cache on first use and later reads
// it behind an atomic flag that ThreadSanitizer cannot see inside the
// uninstrumented library. Filling the trusted certificates' caches before the
// threads start keeps that false report out.
void fill_extension_caches(asio::ssl::context& ssl)
{
    X509_STORE* store = SSL_CTX_get_cert_store(ssl.native_handle());
    // Both pointers are borrowed from the context and must not be freed. The store may also hold
    // revocation lists, for which the lookup gives null; purpose -1 tests no purpose and just
    // fills the cache.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(cert, -1, 0);
}

// Requests from many coroutines at once, over an I/O context that several
// threads run: each gets its own answer, and failing ones do not disturb
// the others.
TEST_F(https_test, concurrent_requests_from_several_coroutines)
{
    tls_test_server echo{certs.localhost, {.reply = server_reply::echo_target}};
    tls_test_server silent{certs.localhost, {.reply = server_reply::never_answer}};
    auto file = tmp / "body.bin";
    // The temporary stream is destroyed at the end of the statement, so the bytes are written out
    // before a request opens the file.
    std::ofstream{file} << std::string(10'000, 'x');

    constexpr int string_requests = 8;
    constexpr int file_requests = 4;
    constexpr int stalled_requests = 2;
    std::mutex m;
    std::vector<std::string> failures;
    std::atomic<int> answered{0};
    std::atomic<int> timed_out{0};
    auto fail = [&](std::string what) {
        std::lock_guard lock{m};
        failures.push_back(std::move(what));
    };

    // Shadows the fixture's spawn, hence the qualified call. A standard exception that ends a
    // coroutine becomes a recorded failure here instead of leaving io.run() on one of the threads.
    auto spawn = [&](coroutine fn) {
        https_test::spawn(std::move(fn), [&](std::exception_ptr e) {
            if (!e)
                return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                fail(ex.what());
            }
        });
    };
    // i is captured by copy, since the coroutine may run after the loop has moved on.
    for (int i = 0; i < string_requests; ++i)
        spawn([&, i](asio::yield_context yield) {
            auto target = "/item/" + std::to_string(i);
            auto res = client.send_request(make_request(http::verb::get, target, ""), "localhost",
                                           echo.port_text(), yield);
            if (res.body() != target)
                fail("answer " + res.body() + " to " + target);
            ++answered;
        });
    for (int i = 0; i < file_requests; ++i)
        spawn([&, i](asio::yield_context yield) {
            auto target = "/upload/" + std::to_string(i);
            net::file_request req{http::verb::put, target, 11};
            boost::system::error_code ec;
            req.body().open(file.c_str(), boost::beast::file_mode::scan, ec);
            // Has to follow open, because the content length is taken from the opened file.
            req.prepare_payload();
            std::uint64_t sent = 0;
            auto res = client.send_request_file(
                std::move(req), "localhost", echo.port_text(), [&](std::uint64_t n) { sent += n; },
                yield);
            if (res.body() != target || sent != 10'000)
                fail("upload " + target + " sent " + std::to_string(sent));
            ++answered;
        });
    for (int i = 0; i < stalled_requests; ++i)
        spawn([&](asio::yield_context yield) {
            try {
                hasty.send_request(make_request(http::verb::get, "/", ""), "localhost",
                                   silent.port_text(), yield);
                fail("a silent server answered");
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::timed_out)
                    ++timed_out;
                else
                    fail(e.what());
            }
        });

    fill_extension_caches(ssl);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    // run() returns when no work is left, so after the joins nothing writes to failures any more
    // and it can be read without the lock.
    for (auto& t : threads)
        t.join();

    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(answered, string_requests + file_requests);
    EXPECT_EQ(timed_out, stalled_requests);
    // Twelve connections for 8 + 4 requests: each request opened its own.
    EXPECT_EQ(echo.wait_for_connections(string_requests + file_requests).size(),
              std::size_t{string_requests + file_requests});
}

} // namespace
} // namespace osr::test
