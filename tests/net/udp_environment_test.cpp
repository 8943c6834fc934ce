// The multicast settings come from OSR_UDPM_HOPS and OSR_UDPM_IFACE, read
// once per process, so each case is a process of its own with its own
// environment (tests/net/tests.cmake). The multicast joins run inside a
// network namespace of their own, made by tests/net/udp_netns.sh. Run
// without that setting, each test skips.
#include "osr/net/udp_server.hpp"

#include "tests/net/udp_peer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using osr::net::udp_server;

const auto group = boost::asio::ip::make_address_v4("239.255.0.1");

// The fd of this process's UDP socket bound to the port, or -1.
int socket_on_port(unsigned short port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        int type = 0;
        socklen_t len = sizeof type;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
            type == SOCK_DGRAM && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port) {
            found = fd;
        }
    }
    ::closedir(dir);
    return found;
}

int multicast_ttl(unsigned short port)
{
    const int fd = socket_on_port(port);
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len) != 0) {
        return -1;
    }
    return ttl;
}

// Whether another socket without address reuse can take the port.
bool port_is_free(unsigned short port)
{
    try {
        osr::test::udp_peer holder(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string readable(boost::asio::streambuf& b)
{
    std::string s(b.size(), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(s), b.data());
    return s;
}

#define REQUIRE_ENV(name)                                                                          \
    if (std::getenv(name) == nullptr) {                                                            \
        GTEST_SKIP() << "runs as its own process with " name                                       \
                        " set (ctest, tests/net/tests.cmake)";                                     \
    }

TEST(udp_environment, hops_out_of_range_fails_every_run_with_a_group)
{
    REQUIRE_ENV("OSR_UDPM_HOPS");
    osr::test::io_threads threads{1};
    const unsigned short port = osr::test::free_udp_port();
    udp_server server(threads.io, group, port);
    for (int i = 0; i < 2; ++i) {
        try {
            server.run([](boost::asio::streambuf&) {});
            FAIL() << "run accepted hops " << std::getenv("OSR_UDPM_HOPS");
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "multicast hops value out of range");
        }
        EXPECT_TRUE(port_is_free(port)); // idle: the new socket was closed
    }
    // Without a group neither variable matters.
    udp_server plain(threads.io, std::nullopt, port);
    EXPECT_NO_THROW(plain.run([](boost::asio::streambuf&) {}));
}

// --- inside a network namespace of the test's own ---------------------------

class udp_multicast : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_ENV("OSR_TEST_NETNS");
        // A new namespace has its loopback down and without multicast.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq req{};
        std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &req), 0) << std::strerror(errno);
        req.ifr_flags |= IFF_UP | IFF_MULTICAST;
        ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &req), 0) << std::strerror(errno);
        ::close(fd);
    }

    // Sends to the group through loopback until the callback sees it.
    std::optional<std::string> send_to_group(osr::test::datagram_queue& q)
    {
        osr::test::udp_peer sender;
        in_addr iface{};
        ::inet_pton(AF_INET, "127.0.0.1", &iface);
        ::setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
        for (int i = 0; i < 100; ++i) {
            sender.send_to(port, "to the group", "239.255.0.1");
            if (auto d = q.pop(50ms)) {
                return d;
            }
        }
        return std::nullopt;
    }

    std::function<void(boost::asio::streambuf&)> collect(osr::test::datagram_queue& q)
    {
        return [&q](boost::asio::streambuf& b) { q.push(readable(b)); };
    }

    osr::test::io_threads threads{1};
    unsigned short port = osr::test::free_udp_port();
};

TEST_F(udp_multicast, joins_on_the_given_interface_and_receives)
{
    REQUIRE_ENV("OSR_UDPM_IFACE"); // 127.0.0.1
    osr::test::datagram_queue q;
    udp_server server(threads.io, group, port);
    server.run(collect(q));
    EXPECT_EQ(send_to_group(q), "to the group");
    EXPECT_EQ(multicast_ttl(port), 1); // no OSR_UDPM_HOPS: the system's default stays
}

TEST_F(udp_multicast, hops_take_the_leading_integer_and_are_read_once)
{
    REQUIRE_ENV("OSR_UDPM_HOPS"); // " 7x"
    osr::test::datagram_queue q;
    udp_server server(threads.io, group, port);
    server.run(collect(q));
    EXPECT_EQ(multicast_ttl(port), 7);
    EXPECT_EQ(send_to_group(q), "to the group");

    // Later changes are not seen for the rest of the process.
    ::setenv("OSR_UDPM_HOPS", "300", 1);
    ::setenv("OSR_UDPM_IFACE", "lo", 1);
    server.stop();
    server.run(collect(q));
    EXPECT_EQ(multicast_ttl(port), 7);
    EXPECT_EQ(send_to_group(q), "to the group");
}

TEST_F(udp_multicast, hops_without_a_number_leave_the_time_to_live_alone)
{
    REQUIRE_ENV("OSR_UDPM_HOPS"); // letters
    osr::test::datagram_queue q;
    udp_server server(threads.io, group, port);
    server.run(collect(q));
    EXPECT_EQ(multicast_ttl(port), 1);
}

TEST_F(udp_multicast, interface_name_lets_the_system_choose)
{
    REQUIRE_ENV("OSR_UDPM_IFACE"); // "lo", which is not an address
    // The join goes to any interface; this namespace has no multicast
    // route, so the system finds none, where 127.0.0.1 would have worked.
    udp_server server(threads.io, group, port);
    try {
        server.run([](boost::asio::streambuf&) {});
        FAIL() << "joined without a multicast route";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENODEV) << e.what();
    }
    EXPECT_TRUE(port_is_free(port));
}

} // namespace
