// The HTTPS client against the loopback server: file bodies and the
// deadline of each step.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "osr/net/ssl_stream.hpp"
#include "tests/net/https_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::test {
namespace {

using boost::system::error_code;

// --- file bodies --------------------------------------------------------

class file_body_test : public https_test
{
protected:
    // The letters repeat every 26 bytes, and 4096 is not a multiple of 26, so a lost or doubled
    // piece of that size shifts the pattern and shows in a comparison. The stream closes on
    // return, which completes the file before it is sent.
    std::filesystem::path write_file(std::size_t size)
    {
        auto path = tmp / "body.bin";
        std::ofstream out{path, std::ios::binary};
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>('a' + i % 26));
        return path;
    }

    net::file_request make_file_request(const std::filesystem::path& path)
    {
        net::file_request req{http::verb::put, "/upload/bundle.zip", 11};
        req.set(http::field::content_type, "application/zip");
        error_code ec;
        req.body().open(path.c_str(), boost::beast::file_mode::scan, ec);
        EXPECT_FALSE(ec) << ec.message();
        // Sets the content length from the file as it is now, so the file must be open by this
        // point. A later change of its size does not show until the body is read.
        req.prepare_payload();
        return req;
    }

    std::string file_bytes(const std::filesystem::path& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
};

TEST_F(file_body_test, progress_reports_each_write_then_zero)
{
    // An empty body must still report once, with the closing zero. For 10,000 bytes at least three
    // calls come before it, as none may exceed 4096.
    for (std::size_t size : {std::size_t{0}, std::size_t{10'000}}) {
        SCOPED_TRACE(size);
        tls_test_server server{certs.localhost, {.body = "stored"}};
        auto path = write_file(size);
        auto req = make_file_request(path);
        // Taken before the request is moved away in the coroutine below.
        const auto expected_bytes = serialised(req.base()) + file_bytes(path);
        std::vector<std::uint64_t> counts;

        run([&](asio::yield_context yield) {
            auto res = client.send_request_file(
                std::move(req), "localhost", server.port_text(),
                [&](std::uint64_t n) { counts.push_back(n); }, yield);
            EXPECT_EQ(res.body(), "stored");
        });

        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts.back(), 0u);
        EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), 1);
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), size);
        for (auto n : counts)
            EXPECT_LE(n, 4096u);
        if (size == 0) {
            EXPECT_EQ(counts, std::vector<std::uint64_t>{0});
        }
        auto conns = server.wait_for_connections(1);
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].received, expected_bytes);
    }
}

TEST_F(file_body_test, empty_progress_callback_raises_after_the_first_piece)
{
    tls_test_server server{certs.localhost, {}};
    auto path = write_file(10'000);
    auto req = make_file_request(path);
    const auto header = serialised(req.base());
    log_capture log;

    EXPECT_THROW(run([&](asio::yield_context yield) {
                     client.send_request_file(std::move(req), "localhost", server.port_text(), {},
                                              yield);
                 }),
                 std::bad_function_call);
    // The exception passes through the client, yet the connection is closed on the way out.
    EXPECT_TRUE(log.contains(closing_line)) << log.text();
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    // Header plus one piece of 4096 bytes: the callback runs before the second piece is written,
    // and calling an empty std::function throws.
    EXPECT_EQ(conns[0].received, header + file_bytes(path).substr(0, 4096));
}

TEST_F(file_body_test, file_that_shrinks_while_sent_fails_the_write)
{
    tls_test_server server{certs.localhost, {}};
    auto path = write_file(10'000);
    auto req = make_file_request(path);
    // Must come after make_file_request, so that the header still promises 10,000 bytes. The read
    // then hits the end of the file at 100 and reports a short read.
    std::filesystem::resize_file(path, 100);

    auto error = failure_of([&](asio::yield_context yield) {
        client.send_request_file(
            std::move(req), "localhost", server.port_text(), [](std::uint64_t) {}, yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, http::error::short_read) << error->message();
}

// Released after every record, the TLS buffers would cost an allocation of
// some 16 KiB for each piece of a file body.
TEST_F(https_test, a_connected_stream_keeps_its_tls_buffers)
{
    tls_test_server server{certs.localhost, {.body = "stored"}};
    // Starts with the flag set, so the check at the end fails unless the coroutine really stored
    // the stream's mode.
    long mode = SSL_MODE_RELEASE_BUFFERS;
    run([&](asio::yield_context yield) {
        net::connection_deadline deadline{yield, 10s};
        auto stream =
            net::connect_ssl_stream(io, ssl, "localhost", server.port_text(), deadline, yield);
        // Read while the stream is still held; the next line gives it away.
        mode = SSL_get_mode(stream->native_handle());
        net::close_ssl_stream(std::move(stream), 1s);
    });
    EXPECT_EQ(mode & SSL_MODE_RELEASE_BUFFERS, 0);
}

// --- deadlines ----------------------------------------------------------

TEST_F(https_test, steps_wait_thirty_seconds_by_default)
{
    EXPECT_EQ(net::http_client_asio(io, ssl).step_timeout(), 30s);
}

TEST_F(https_test, server_that_never_handshakes_times_out)
{
    // The server accepts the TCP connection but stays silent, so the wait ends in the TLS
    // handshake.
    tls_test_server server{certs.localhost, {.reply = server_reply::silent_accept}};
    log_capture log;
    auto error = failure_of([&](asio::yield_context yield) {
        hasty.send_request(make_request(http::verb::get, "/", ""), "localhost", server.port_text(),
                           yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, asio::error::timed_out) << error->message();
    // No handshake completed, so there is no TLS session to close and the closing line must be
    // missing.
    EXPECT_FALSE(log.contains(closing_line));
}

TEST_F(https_test, listener_with_a_full_queue_times_out_in_connect)
{
    // A listener that never accepts: once its queue is full, further
    // connection requests go unanswered.
    asio::io_context other;
    // Port 0 lets the system pick a free port, read back below through local_endpoint().
    asio::ip::tcp::acceptor listener{other, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    listener.listen(0);
    // These sockets must stay open until the request has failed, because closing them could free a
    // place in the queue.
    std::vector<asio::ip::tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(other, asio::ip::tcp::v4());
        // Without this, connect would block as soon as the queue is full. Its result is ignored,
        // since a pending connect is what is wanted.
        fillers.back().non_blocking(true);
        auto ep = listener.local_endpoint();
        // Asio's connect would wait for the answer; the queue is never read.
        (void)::connect(fillers.back().native_handle(), ep.data(), ep.size());
    }
    auto error = failure_of([&](asio::yield_context yield) {
        hasty.send_request(make_request(http::verb::get, "/", ""), "127.0.0.1",
                           std::to_string(listener.local_endpoint().port()), yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, asio::error::timed_out) << error->message();
}

TEST_F(https_test, closing_handshake_that_gets_no_answer_is_given_up)
{
    tls_test_server server{certs.localhost, {.answer_close_notify = false}};
    // The unanswered shutdown must not turn the answered request into an error, so this uses run
    // and not failure_of.
    run([&](asio::yield_context yield) {
        hasty.send_request(make_request(http::verb::get, "/", ""), "localhost", server.port_text(),
                           yield);
    });
    // run() returned, so the shutdown ended; the server sees the socket go.
    auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].close_notify_received);
    EXPECT_TRUE(conns[0].ended);
}

TEST_F(file_body_test, server_that_stops_reading_times_out_in_a_write)
{
    tls_test_server server{certs.localhost, {.reply = server_reply::never_read}};
    auto path = tmp / "big.bin";
    // Creates an empty file, which resize_file then extends with zeros, so no 16 MiB have to be
    // written by hand.
    std::ofstream{path};
    std::filesystem::resize_file(path, 16 << 20); // more than the sockets hold
    std::uint64_t sent = 0;
    auto error = failure_of([&](asio::yield_context yield) {
        hasty.send_request_file(
            make_file_request(path), "localhost", server.port_text(),
            [&](std::uint64_t n) { sent += n; }, yield);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, asio::error::timed_out) << error->message();
    // Shows that the timeout struck inside the body: had all 16,777,216 bytes gone out, the wait
    // would have been for the answer.
    EXPECT_LT(sent, std::uint64_t{16} << 20);
}

} // namespace
} // namespace osr::test
