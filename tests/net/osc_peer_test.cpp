// Our codec and transport against liblo's oscsend and oscdump.
#include "osr/net/osc.hpp"
#include "osr/net/osc_packet.hpp"
#include "osr/net/osc_sender.hpp"
#include "osr/net/udp_client.hpp"
#include "osr/net/udp_server.hpp"

#include "osr/osc_api/records.hpp"
#include "tests/net/osc_tools.hpp"
#include "tests/net/udp_peer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace osc = osr::net::osc;
using status = osc_api_spec::osr::v1::status;

// Copies without consuming, so the buffer keeps its contents.
std::string bytes_of(boost::asio::streambuf& b)
{
    std::string s(b.size(), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(s), b.data());
    return s;
}

status sample_status(std::string name, std::string next_name)
{
    // Filled by position, so the order must follow the record's fields. The floats have exact
    // binary values, which lets their short decimal texts in status_args give the same bytes.
    return {1,
            1.5f,
            0.0f,
            8.0f,
            {0x0123456789abcdefull, 0xfedcba9876543210ull},
            {2, 3},
            std::move(name),
            std::move(next_name)};
}

// oscsend's arguments for the same status.
std::vector<std::string> status_args(const status& s)
{
    // Address, tags, then one text for each tag: an int, three floats and four strings. The floats
    // are written out by hand and match only a status made by sample_status.
    return {"/osr/v1/status",
            "ifffssss",
            std::to_string(s.playing),
            "1.5",
            "0",
            "8",
            osr::util::uuid_to_string(s.section),
            osr::util::uuid_to_string(s.next_section),
            s.section_name,
            s.next_section_name};
}

// A server whose callback parses every datagram into a queue of messages.
struct osc_receiver
{
    // The callback does the parsing and queues the result; the mutex and the condition variable
    // pass it on to the test's thread. The server is started in the body, when the queue and its
    // lock exist.
    osc_receiver()
    {
        server.run([this](boost::asio::streambuf& b) {
            osc::on_osc_packet(b, [this](const osc::message& m) {
                std::lock_guard lock(mutex);
                messages.push_back(m);
                arrived.notify_all();
                return true;
            });
        });
    }

    // Takes the oldest message and waits up to 5 s for one to come. The predicate finds a message
    // that arrived before the call, and nothing is returned on a timeout, as a datagram may be
    // lost.
    std::optional<osc::message> next()
    {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, 5s, [this] { return !messages.empty(); })) {
            return std::nullopt;
        }
        auto m = std::move(messages.front());
        messages.pop_front();
        return m;
    }

    // Sends one message with oscsend and returns what we parsed of it.
    std::optional<osc::message> via_oscsend(const std::vector<std::string>& message)
    {
        // The result belongs to this message only if the queue was empty before, so each message
        // sent must be taken before the next goes out.
        std::vector<std::string> argv{"oscsend", "127.0.0.1", std::to_string(port)};
        argv.insert(argv.end(), message.begin(), message.end());
        osr::test::tool_output(argv);
        return next();
    }

    osr::test::io_threads threads{1};
    // Comes before the server, whose initializer uses both threads and port.
    unsigned short port = osr::test::free_udp_port();
    osr::net::udp_server server{threads.io, std::nullopt, port};
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<osc::message> messages;
};

TEST(osc_peer, messages_from_oscsend_parse_with_their_values)
{
    osc_receiver r;
    {
        // Seven tags but five values, because T and F take none on the command line.
        const auto m = r.via_oscsend(
            {"/osr/v1/all", "ihfdsTF", "-5", "1234567890123", "0.25", "12.5", "hello"});
        ASSERT_TRUE(m);
        EXPECT_EQ(m->error(), osc::no_error);
        EXPECT_EQ(m->address(), "/osr/v1/all");
        EXPECT_EQ(m->type_tags(), "ihfdsTF");
        osc::reader rd(*m);
        std::int32_t i = 0;
        std::int64_t h = 0;
        float f = 0;
        double d = 0;
        std::string_view s;
        // Each starts as the opposite of what is expected, so a pop that wrote nothing would be
        // noticed.
        bool t = false, fl = true;
        rd.pop_int32(i).pop_int64(h).pop_float(f).pop_double(d).pop_string(s);
        rd.pop_bool(t).pop_bool(fl);
        // One check covers the whole chain of pops; the values mean nothing if it fails.
        ASSERT_TRUE(rd.ok());
        EXPECT_EQ(i, -5);
        EXPECT_EQ(h, 1234567890123);
        EXPECT_EQ(f, 0.25f);
        EXPECT_EQ(d, 12.5);
        EXPECT_EQ(s, "hello");
        EXPECT_TRUE(t);
        EXPECT_FALSE(fl);
    }
    struct row
    {
        std::vector<std::string> message;
        int error;
    };
    // Rows with an unsupported tag must still arrive and keep their address, even where a good
    // argument comes before the bad tag, as in "iN".
    const row rows[] = {
        {{"/osr/v1/play"}, osc::no_error}, // oscsend writes "," for no arguments
        {{"/osr/v1/repeat", "i", "1"}, osc::no_error},
        {{"/osr/v1/jump", "d", "12.5"}, osc::no_error},
        {{"/osr/v1/track/gain", "sf", "abc", "0.5"}, osc::no_error},
        {{"/osr/v1/x", "s", ""}, osc::no_error},
        {{"/osr/v1/x", "N"}, osc::unsupported_tag},
        {{"/osr/v1/x", "c", "a"}, osc::unsupported_tag},
        {{"/osr/v1/x", "S", "sym"}, osc::unsupported_tag},
        {{"/osr/v1/x", "iN", "1"}, osc::unsupported_tag},
    };
    for (const auto& row : rows) {
        // Names the failing row by its address and tags, for example "/osr/v1/track/gain sf".
        SCOPED_TRACE(row.message[0] + (row.message.size() > 1 ? " " + row.message[1] : ""));
        const auto m = r.via_oscsend(row.message);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->error(), row.error);
        EXPECT_EQ(m->address(), row.message[0]);
    }
}

// Given "-" in place of a host and port, oscsend writes the datagram to its standard output. The
// comparison is byte for byte, so it covers the padding and the NULs as well.
TEST(osc_peer, our_bytes_equal_oscsends)
{
    {
        osc::message_builder b("/osr/v1/track/gain");
        b.push_string("abc").push_float(0.5f);
        const auto ours = b.bytes();
        EXPECT_EQ(
            std::string(ours.begin(), ours.end()),
            osr::test::tool_output({"oscsend", "-", "/osr/v1/track/gain", "sf", "abc", "0.5"}));
    }
    {
        osc::message_builder b("/osr/v1/all");
        b.push_int32(-7).push_int64(-8).push_float(2.5f).push_double(0.125).push_string("four");
        b.push_bool(true).push_bool(false);
        const auto ours = b.bytes();
        EXPECT_EQ(std::string(ours.begin(), ours.end()),
                  osr::test::tool_output({"oscsend", "-", "/osr/v1/all", "ihfdsTF", "-7", "-8",
                                          "2.5", "0.125", "four"}));
    }
    // The names vary the padding: an empty one takes 4 bytes, "A" 4, "intro" 8 and "a longer name"
    // 16.
    for (const auto& [name, next] :
         {std::pair<std::string, std::string>{"", ""}, {"A", "B"}, {"intro", "a longer name"}}) {
        const auto s = sample_status(name, next);
        boost::asio::streambuf out;
        osc::sender(s)(out);
        auto argv = status_args(s);
        // Goes in front of the address, which is the first entry of status_args.
        argv.insert(argv.begin(), {"oscsend", "-"});
        const auto theirs = osr::test::tool_output(argv);
        EXPECT_EQ(bytes_of(out), theirs) << "names '" << name << "' and '" << next << "'";
        if (name.empty() && next.empty()) {
            // Address 16, tags 12, four numbers 16, two UUID texts of 36 characters at 40 each,
            // and two empty names at 4 each: 132.
            EXPECT_EQ(theirs.size(), 132u);
        }
    }
}

TEST(osc_peer, oscdump_reads_our_status_datagram)
{
    osr::test::io_threads threads{1};
    const unsigned short port = osr::test::free_udp_port();
    osr::test::tool_process dump({"oscdump", "-L", std::to_string(port)});
    ASSERT_TRUE(dump.started());
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    osr::net::udp_client client(threads.io, loopback, port);
    const auto s = sample_status("A", "");
    // oscdump binds some time after it starts: send until it prints.
    std::string line;
    // At most 250 rounds with a 20 ms wait in each, about 5 s. Datagrams sent before the port is
    // bound are lost, and one printed line is enough to stop.
    for (int i = 0; i < 250 && line.empty(); ++i) {
        client.send(loopback, port, osc::sender(s));
        line = dump.read_line(20ms);
    }
    // oscdump prints floats with six decimals and puts strings in quotes, so the empty next name
    // shows as a bare pair of quotes.
    const std::string expected = "/osr/v1/status ifffssss 1 1.500000 0.000000 8.000000 \"" +
                                 osr::util::uuid_to_string(s.section) + "\" \"" +
                                 osr::util::uuid_to_string(s.next_section) + "\" \"A\" \"\"";
    // Each line starts with the message's time tag.
    const auto space = line.find(' ');
    // Also catches an empty line after the last round, where substr would otherwise start from a
    // meaningless position.
    ASSERT_NE(space, std::string::npos) << "oscdump printed nothing";
    EXPECT_EQ(line.substr(space + 1), expected);
}

} // namespace
