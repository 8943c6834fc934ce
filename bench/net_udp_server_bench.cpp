// Datagrams per second received through udp_server on loopback, beside a
// bare blocking recvfrom loop on a socket of the same kind, both fed by the
// same senders. Goal: udp_server at least half the bare loop's rate.
#include "osr/net/udp_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Measures how fast datagrams are taken off a loopback UDP port, by a plain blocking socket loop
// and by the server class, under the same kind of sender threads. An iteration is the same number
// of receives in both, so their times compare directly. The bare loop receives on the benchmark
// thread; the server's callback counts on the thread that runs the I/O context and wakes the
// benchmark thread through an atomic flag.
constexpr std::size_t datagram_size = 132; // the status message
constexpr std::uint64_t per_iteration = 20000;

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Senders that keep the receiver's queue full, in batches of 64.
class flood
{
public:
    explicit flood(unsigned short port, int threads = 2)
    {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, port] {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in to = loopback(port);
                std::vector<char> payload(datagram_size, 'x');
                iovec iov{payload.data(), payload.size()};
                std::vector<mmsghdr> batch(64);
                // All 64 entries share one address and one payload, which sending merely reads;
                // both are locals that outlive the loop.
                for (auto& m : batch) {
                    m.msg_hdr = {};
                    m.msg_hdr.msg_name = &to;
                    m.msg_hdr.msg_namelen = sizeof to;
                    m.msg_hdr.msg_iov = &iov;
                    m.msg_hdr.msg_iovlen = 1;
                }
                while (running_.load(std::memory_order_relaxed)) {
                    ::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
                }
                ::close(fd);
            });
        }
    }
    ~flood()
    {
        // Must come before the joins, as the senders loop until they see it.
        running_ = false;
        for (auto& t : threads_) {
            t.join();
        }
    }

private:
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

unsigned short bound_port(int fd)
{
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void bare_recvfrom_loop(benchmark::State& state)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const unsigned short port = bound_port(fd);
    flood senders(port);
    std::vector<char> buffer(16384);
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < per_iteration; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            benchmark::DoNotOptimize(::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                                reinterpret_cast<sockaddr*>(&from), &len));
        }
    }
    state.SetItemsProcessed(state.iterations() * per_iteration);
    ::close(fd);
}
BENCHMARK(bare_recvfrom_loop)->UseRealTime()->Unit(benchmark::kMillisecond);

void udp_server_receive_loop(benchmark::State& state)
{
    // A free port: bind, note it, release it for the server.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned short port = bound_port(probe);
    ::close(probe);

    boost::asio::io_context io;
    // Keeps run() from returning while the server has not yet queued any work.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> target{0};
    std::atomic<bool> reached{false};
    std::optional<osr::net::udp_server> server;
    server.emplace(io, std::nullopt, port);
    server->run([&](boost::asio::streambuf& b) {
        benchmark::DoNotOptimize(b.size());
        // fetch_add returns the old count, hence the + 1. The count passes the target one step at
        // a time, so equality holds for a single datagram: from 500, the target is 20,500.
        if (received.fetch_add(1, std::memory_order_relaxed) + 1 ==
            target.load(std::memory_order_relaxed)) {
            reached = true;
            reached.notify_one();
        }
    });
    {
        // This scope ends the flood before the server is taken down.
        flood senders(port);
        for (auto _ : state) {
            // Cleared before the new target is set; the other way round, a quick callback's signal
            // could be wiped out and the wait would not end.
            reached = false;
            target = received.load() + per_iteration;
            reached.wait(false);
        }
        state.SetItemsProcessed(state.iterations() * per_iteration);
    }
    // The server goes while the context still runs; releasing the guard then lets run() return,
    // which the join waits for.
    server.reset();
    work.reset();
    runner.join();
}
BENCHMARK(udp_server_receive_loop)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
