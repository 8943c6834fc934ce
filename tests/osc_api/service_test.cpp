// The service's life: the ports and the send address followed.
#include "tests/osc_api/fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace osr::osc_api {
namespace {

using namespace testing;
using builder = net::osc::message_builder;

// Sends repeat from a socket of its own, then returns the state's repeat flag once the rig's
// marker has come through. The result is the current flag, not proof of arrival: it tells
// something only when the flag differed from the value before.
bool repeat_after(osc_rig& rig, unsigned short port, int value)
{
    test::udp_peer sender;
    auto bytes = builder("/osr/v1/repeat").push_int32(value).bytes();
    sender.send_to(port, std::string(bytes.begin(), bytes.end()));
    rig.sync();
    return rig.app().params.repeat;
}

TEST(osc_service, defaults_receive_on_9042_and_send_to_9043)
{
    std::unique_ptr<test::udp_peer> status_port;
    try {
        // Bound before the service starts, so the first status has a receiver, and a port in use
        // skips the test instead of failing it.
        status_port = std::make_unique<test::udp_peer>(9043);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 9043 is in use on this machine";
    }
    test::log_capture log;
    // Replaces the whole settings, the rig's free ports included, with the defaults.
    osc_rig rig(make_app(), [](model::osc_settings& s) { s = model::osc_settings{}; });
    rig.replace_status_peer(std::move(status_port));
    rig.start_service();
    if (!log.contains("info receiving OSC on port: 9042"))
        GTEST_SKIP() << "port 9042 is in use on this machine: " << log.text();
    // Stopped at 0 in item A: the first tick sends that.
    const auto m = rig.next_status();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address(), "/osr/v1/status");
    // One int32, three floats and four strings: the playing flag, the position, the item's start
    // and end, then the strings, the section's id first.
    EXPECT_EQ(m->type_tags(), "ifffssss");
    EXPECT_FALSE(repeat_after(rig, 9042, 1) == false);
}

TEST(osc_service, a_new_receive_port_replaces_the_receiver)
{
    test::log_capture log;
    osc_rig rig;
    rig.start_service();
    const auto first = rig.settings().recv_port;
    const auto second = test::free_udp_port();
    rig.change_settings([&](auto& s) { s.recv_port = second; });
    EXPECT_TRUE(log.contains("info receiving OSC on port: " + std::to_string(second)));
    // The old port is tried first: once the new port has switched repeat on, this check would see
    // true whatever the old port did.
    EXPECT_FALSE(repeat_after(rig, first, 1)) << "the old port no longer receives";
    EXPECT_TRUE(repeat_after(rig, second, 1));
    // The old port is free again: the receiver let it go before the new bind.
    EXPECT_NO_THROW(test::udp_peer{first});
}

TEST(osc_service, an_occupied_port_is_logged_and_the_next_change_recovers)
{
    test::log_capture log;
    osc_rig rig;
    rig.start_service();
    test::udp_peer holder; // no address reuse
    rig.change_settings([&](auto& s) { s.recv_port = holder.port(); });
    // The match stops before the reason, whose wording depends on the system.
    EXPECT_TRUE(log.contains("error couldn't receive OSC on port " + std::to_string(holder.port()) +
                             ". Reason: "))
        << log.text();
    const auto free = test::free_udp_port();
    rig.change_settings([&](auto& s) { s.recv_port = free; });
    EXPECT_TRUE(log.contains("info receiving OSC on port: " + std::to_string(free)));
    EXPECT_TRUE(repeat_after(rig, free, 1));
    // The status never stopped.
    EXPECT_TRUE(rig.next_status());
}

// A UDP socket on 127.0.0.2, another local address than the rig's peer.
class second_address_peer
{
public:
    second_address_peer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        // Port 0 lets the system choose a free one; getsockname reads it back below in network
        // byte order, hence the ntohs.
        sockaddr_in a = test::udp_peer::address(0, "127.0.0.2");
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~second_address_peer() { ::close(fd_); }
    unsigned short port() const { return port_; }
    bool receive(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        // Only looks: the datagram stays in the socket, so once one has come, later calls return
        // true at once. A timeout (0) and an error (-1) both give false.
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int fd_;
    unsigned short port_ = 0;
};

TEST(osc_service, a_new_send_address_takes_effect_at_the_next_status)
{
    osc_rig rig;
    rig.start_service();
    // Takes the first status off the old peer's socket; left there, it would break the check for
    // silence below.
    ASSERT_TRUE(rig.next_status()) << "the first status";
    second_address_peer other;
    rig.change_settings([&](auto& s) {
        s.send_addr = boost::asio::ip::make_address_v4("127.0.0.2");
        s.send_port = other.port();
    });
    // Stopped and unedited: nothing leaves.
    EXPECT_FALSE(other.receive(50ms));
    EXPECT_FALSE(rig.next_status(20ms));
    rig.send(builder("/osr/v1/play"));
    rig.sync();
    // One block of 256 frames commits the play, so the status changes and goes out to the new
    // address.
    rig.render(256);
    EXPECT_TRUE(other.receive(2s));
    EXPECT_FALSE(rig.next_status(20ms)) << "the old destination gets nothing more";
}

} // namespace
} // namespace osr::osc_api
