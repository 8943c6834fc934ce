// Plain blocking sockets on loopback, the other side of the UDP tests, and a
// thread pool that runs an I/O context.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace osr::test {

// A UDP socket bound to 127.0.0.1 on an ephemeral port (unless told).
class udp_peer
{
public:
    // Either a bound socket comes out or the constructor throws. The destructor does not run for
    // an object whose constructor threw, so the bind failure closes the descriptor itself.
    explicit udp_peer(unsigned short port = 0, bool reuse = false)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        const int one = 1;
        if (reuse) {
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in a = address(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind failed");
        }
        // Reads the bound address back into a, so that port() gives the kernel's choice when 0 was
        // asked for.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;
    ~udp_peer() { ::close(fd_); }

    unsigned short port() const { return port_; }
    int fd() const { return fd_; }

    void send_to(unsigned short port, const std::string& bytes, const char* host = "127.0.0.1")
    {
        sockaddr_in a = address(port, host);
        // UDP sends a datagram whole or not at all, so any other count is a failure; for an empty
        // string the right count is 0.
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
                     sizeof a) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("sendto failed");
        }
    }

    // One datagram, or none within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 0 on a timeout and -1 on an error, and both come back as no datagram.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        // No IPv4 UDP payload is this large, so recv cannot cut one short.
        std::string buf(65536, '\0');
        const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        // A count of 0 is an empty datagram: the caller gets an empty string, not nullopt.
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    static sockaddr_in address(unsigned short port, const char* host = "127.0.0.1")
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        return a;
    }

private:
    int fd_;
    unsigned short port_ = 0;
};

// A port that was free a moment ago, for servers that bind a given port.
inline unsigned short free_udp_port()
{
    // The socket closes as the function returns, which frees the port for the server.
    udp_peer probe;
    return probe.port();
}

// Runs an I/O context on its own threads until destroyed.
class io_threads
{
public:
    // The work guard is in place before the threads start; without it run() would return at once
    // on a context that has nothing to do yet.
    explicit io_threads(int n = 2) : work_(io.get_executor())
    {
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this] { io.run(); });
        }
    }
    io_threads(const io_threads&) = delete;
    io_threads& operator=(const io_threads&) = delete;
    ~io_threads()
    {
        // Nothing stops the context here: run() returns only when no work is left, so whatever
        // still receives on io must have ended before, or join() waits on.
        work_.reset();
        for (auto& t : threads_) {
            t.join();
        }
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// What callbacks saw, for a test thread to wait on.
class datagram_queue
{
public:
    void push(std::string d)
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(d));
        cv_.notify_all();
    }

    std::optional<std::string> pop(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so an item pushed earlier comes back at
        // once, and a wakeup with an empty queue does not end the wait.
        if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        auto d = std::move(items_.front());
        items_.pop_front();
        return d;
    }

    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
};

} // namespace osr::test
