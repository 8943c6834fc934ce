/*
 * Checks the OSC code in both directions. Hand-assembled bytes go through parse into a message,
 * whose outcome is an error code plus address, type tags and argument positions; a reader then
 * pops typed values from it. The builder tests compare bytes with the same hand-made atoms or feed
 * them back through message and reader, so the two sides check each other. The last part drives
 * the packet callback through a fixture that records what the receiver was given.
 */
#include "osr/net/osc.hpp"
#include "osr/net/osc_packet.hpp"
#include "osr/net/osc_sender.hpp"

#include "tests/net/osc_fixtures.hpp"
#include "osr/osc_api/records.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace osc = osr::net::osc;
using osr::test::osc::atom;
using osr::test::osc::be32;

namespace {

osc::message parse(const std::string& bytes)
{
    return osc::message(std::span<const char>(bytes.data(), bytes.size()));
}

std::string text(const std::vector<char>& v)
{
    return {v.begin(), v.end()};
}

TEST(osc_message, byte_fixtures_give_their_error)
{
    // The fixture table pairs raw bytes with the expected error and argument count; the trace
    // names the entry that failed.
    for (const auto& f : osr::test::osc::fixtures()) {
        SCOPED_TRACE(f.name);
        const auto m = parse(f.bytes);
        EXPECT_EQ(m.error(), f.error);
        EXPECT_EQ(m.arguments().size(), f.arguments);
        for (const auto& a : m.arguments()) {
            // Holds for failing messages too: an argument that was recorded must lie inside the
            // stored bytes, or a reader would run past their end.
            EXPECT_LE(a.offset + a.size, m.storage().size());
        }
        if (f.error == osc::malformed_address) {
            EXPECT_EQ(m.address(), "");
        }
    }
}

TEST(osc_message, address_and_type_tags_are_read)
{
    const auto m = parse(atom("/osr/v1/track/gain") + atom(",sf") + atom("id") + be32(0x3f000000));
    EXPECT_EQ(m.error(), osc::no_error);
    EXPECT_EQ(m.address(), "/osr/v1/track/gain");
    EXPECT_EQ(m.type_tags(), "sf");
    ASSERT_EQ(m.arguments().size(), 2u);
    // The address is 18 characters and a NUL, padded from 19 to 20 bytes; ",sf" and its NUL take 4
    // more, so the first argument starts at 24.
    EXPECT_EQ(m.arguments()[0].offset, 24u);
    EXPECT_EQ(m.arguments()[0].size, 3u); // "id" and its NUL
    // The size of "id" counts its NUL but not the padding: 3 bytes are used, yet the next argument
    // starts at the next multiple of four, 24 + 4 = 28.
    EXPECT_EQ(m.arguments()[1].offset, 28u);
    EXPECT_EQ(m.arguments()[1].size, 4u);
}

TEST(osc_message, address_survives_when_arguments_fail)
{
    // The handler of the address reports the failure, so the address stays.
    const auto m = parse(atom("/osr/v1/play") + atom(",is") + be32(1));
    // The integer is present but the string that the s tag promises is not, so the arguments fail
    // as a whole while address and tags stay readable.
    EXPECT_EQ(m.error(), osc::malformed_arguments);
    EXPECT_EQ(m.address(), "/osr/v1/play");
    EXPECT_EQ(m.type_tags(), "is");
}

TEST(osc_message, default_is_an_empty_datagram)
{
    const osc::message m;
    EXPECT_EQ(m.error(), osc::malformed_address);
    EXPECT_EQ(m.address(), "");
    EXPECT_TRUE(m.arguments().empty());
}

TEST(osc_reader, decodes_every_tag)
{
    const auto fixtures = osr::test::osc::fixtures();
    // Picked by position, so this entry must stay second in the fixture table and keep the values
    // expected below.
    const auto m = parse(fixtures[1].bytes); // every_supported_tag
    ASSERT_EQ(m.error(), osc::no_error);
    osc::reader r(m);
    std::int32_t i = 0;
    float f = 0;
    std::int64_t h = 0;
    double d = 0;
    std::string_view s;
    std::span<const char> b;
    // The two flags start as the opposite of what is expected, so a pop that leaves its target
    // untouched is noticed.
    bool t = false;
    bool fl = true;
    r.pop_int32(i).pop_float(f).pop_int64(h).pop_double(d).pop_string(s).pop_blob(b);
    r.pop_bool(t).pop_bool(fl);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(h, 9);
    EXPECT_EQ(d, 2.0);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(std::string(b.begin(), b.end()), "abc");
    EXPECT_TRUE(t);
    EXPECT_FALSE(fl);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(osc_reader, negative_and_extreme_numbers)
{
    osc::message_builder b("/n");
    b.push_int32(-1).push_int64(std::numeric_limits<std::int64_t>::min()).push_float(-0.0f);
    b.push_double(std::numeric_limits<double>::infinity());
    const osc::message m(b.bytes());
    osc::reader r(m);
    std::int32_t i = 0;
    std::int64_t h = 0;
    float f = 1;
    double d = 0;
    r.pop_int32(i).pop_int64(h).pop_float(f).pop_double(d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(i, -1);
    EXPECT_EQ(h, std::numeric_limits<std::int64_t>::min());
    // -0.0f compares equal to 0.0f, so only the sign bit shows that it survived; f starts at 1,
    // whose sign bit is clear.
    EXPECT_TRUE(std::signbit(f));
    EXPECT_TRUE(std::isinf(d));
}

TEST(osc_reader, errors_stick_and_stop_reading)
{
    const auto m = parse(atom("/a") + atom(",if") + be32(5) + be32(0x3f800000));
    {
        osc::reader r(m);
        float f = 0;
        std::int32_t i = 0;
        r.pop_float(f); // the next tag is i
        EXPECT_EQ(r.error(), osc::type_mismatch);
        r.pop_int32(i); // does nothing once failed
        EXPECT_EQ(i, 0);
        EXPECT_EQ(r.error(), osc::type_mismatch);
        // The failed pop did not move past its tag: the index still points at the i.
        EXPECT_EQ(r.index(), 0u);
    }
    {
        osc::reader r(m);
        std::int32_t i = 0;
        float f = 0;
        float g = 0;
        r.pop_int32(i).pop_float(f);
        EXPECT_TRUE(r.ok());
        // Both tags, i and f, are used up by now, so a third pop has nothing to read even though
        // its type would be plausible.
        r.pop_float(g);
        EXPECT_EQ(r.error(), osc::not_enough_arguments);
    }
    {
        // T or F only: an integer is a mismatch.
        osc::reader r(m);
        bool flag = false;
        r.pop_bool(flag);
        EXPECT_EQ(r.error(), osc::type_mismatch);
    }
    {
        // The message's own error comes first.
        const auto broken = parse(atom("/a") + atom(",is") + be32(5));
        // The integer 5 could be decoded by itself, but the reader takes over the message's error
        // at the start and leaves i alone.
        osc::reader r(broken);
        std::int32_t i = 0;
        r.pop_int32(i);
        EXPECT_EQ(r.error(), osc::malformed_arguments);
        EXPECT_EQ(i, 0);
    }
    {
        // A lone comma is a valid, empty list of tags, so the error comes from the pop and not
        // from the message.
        const osc::message none = parse(atom("/a") + atom(","));
        osc::reader r(none);
        bool flag = false;
        r.pop_bool(flag);
        EXPECT_EQ(r.error(), osc::not_enough_arguments);
    }
}

TEST(osc_builder, writes_padded_atoms)
{
    osc::message_builder b("/osr/v1/track/gain");
    b.push_string("abc").push_float(0.5f);
    // The tags precede the arguments in the bytes although they grow with each push. The total is
    // 20 + 4 + 4 + 4 = 32 bytes; 0x3f000000 is 0.5f as a big-endian IEEE word.
    const std::string expected =
        atom("/osr/v1/track/gain") + atom(",sf") + atom("abc") + be32(0x3f000000);
    EXPECT_EQ(text(b.bytes()), expected);
    EXPECT_EQ(b.size(), expected.size());
    EXPECT_EQ(b.type_tags(), "sf");
}

TEST(osc_builder, round_trips_every_tag)
{
    // The zero in the middle shows that a blob goes by its length, where a string ends at its
    // first NUL.
    const char blob[] = {1, 0, 2};
    osc::message_builder b("/all");
    b.push_int32(3).push_int64(-4).push_float(1.25f).push_double(-2.5).push_string("");
    b.push_blob(blob).push_bool(true).push_bool(false).push_string("four");
    const osc::message m(b.bytes());
    ASSERT_EQ(m.error(), osc::no_error);
    EXPECT_EQ(m.type_tags(), "ihfdsbTFs");
    osc::reader r(m);
    std::int32_t i = 0;
    std::int64_t h = 0;
    float f = 0;
    double d = 0;
    // Starts as "x" so that popping the empty string must visibly replace it.
    std::string_view empty = "x", four;
    std::span<const char> bl;
    bool t = false, fl = true;
    r.pop_int32(i).pop_int64(h).pop_float(f).pop_double(d).pop_string(empty).pop_blob(bl);
    r.pop_bool(t).pop_bool(fl).pop_string(four);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(i, 3);
    EXPECT_EQ(h, -4);
    EXPECT_EQ(f, 1.25f);
    EXPECT_EQ(d, -2.5);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(std::vector<char>(bl.begin(), bl.end()), std::vector<char>(blob, blob + 3));
    EXPECT_TRUE(t);
    EXPECT_FALSE(fl);
    EXPECT_EQ(four, "four");
}

TEST(osc_builder, text_with_nul_is_cut_there)
{
    // Written whole, the bytes after the NUL would break the padding rule
    // and every peer would reject the message.
    osc::message_builder b("/t");
    // The explicit length of 5 keeps the NUL and "cd" in the view; built from the bare literal, it
    // would already end after "ab".
    b.push_string(std::string_view("ab\0cd", 5));
    const osc::message m(b.bytes());
    ASSERT_EQ(m.error(), osc::no_error);
    std::string_view s;
    // The reader is a temporary, gone before s is compared, so the view must not point into the
    // reader itself; m is still alive.
    osc::reader(m).pop_string(s);
    EXPECT_EQ(s, "ab");
}

TEST(osc_builder, bad_address_writes_nothing)
{
    // An address must be non-empty, start with a slash and hold no NUL. Unlike a pushed string, an
    // address with a NUL is refused, not cut.
    for (const std::string& address :
         std::vector<std::string>{"", "osr/v1/status", std::string("/a\0b", 4)}) {
        osc::message_builder b(address);
        // A push after the failure neither clears the error nor adds bytes, so callers may chain
        // pushes and check once at the end.
        b.push_int32(1);
        EXPECT_EQ(b.error(), osc::malformed_address);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_TRUE(b.bytes().empty());
        boost::asio::streambuf out;
        osc::write_packet(b, out);
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST(osc_address, from_type_names)
{
    struct row
    {
        const char* name;
        const char* address;
    };
    // The first namespace is dropped and the rest joined with slashes: osc_api_spec::osr::v1::play
    // becomes /osr/v1/play. A name without a namespace is kept whole.
    for (const auto& r :
         {row{"osc_api_spec::osr::v1::timeline::replace_next", "/osr/v1/timeline/replace_next"},
          row{"osc_api_spec::osr::v1::play", "/osr/v1/play"}, row{"status", "/status"},
          row{"", "/"}}) {
        EXPECT_EQ(osc::detail::address_from_type_name(r.name), r.address);
    }
    // Here the name comes from the real type, so renaming or moving a record changes its address
    // on the wire.
    EXPECT_EQ(osc::detail::address_of<osc_api_spec::osr::v1::track::gain>(), "/osr/v1/track/gain");
    EXPECT_EQ(osc::detail::address_of<osc_api_spec::osr::v1::status>(), "/osr/v1/status");
}

TEST(osc_sender, status_record_is_132_bytes_with_empty_names)
{
    osc_api_spec::osr::v1::status s{1, 1.5f, 0.0f, 8.0f, {1, 2}, {3, 4}, "", ""};
    boost::asio::streambuf out;
    osc::sender(s)(out);
    // An empty name still costs 4 bytes, its NUL and padding. "A" with its NUL also fits in 4, so
    // the record below has the same size, 132.
    EXPECT_EQ(out.size(), 132u);
    s.section_name = "A";
    s.next_section_name = "B";
    boost::asio::streambuf named;
    osc::sender(s)(named);
    // 16 address, 12 tags, 16 numbers, 80 identifiers, 4 for each name.
    EXPECT_EQ(named.size(), 16u + 12 + 16 + 80 + 4 + 4);

    std::vector<char> bytes(named.size());
    boost::asio::buffer_copy(boost::asio::buffer(bytes), named.data());
    // The message takes over the vector, so bytes must not be used after this.
    const osc::message m(std::move(bytes));
    ASSERT_EQ(m.error(), osc::no_error);
    EXPECT_EQ(m.address(), "/osr/v1/status");
    EXPECT_EQ(m.type_tags(), "ifffssss");
    osc::reader r(m);
    std::int32_t playing = 0;
    // start begins at 1 because the value expected for it is 0.
    float position = 0, start = 1, end = 0;
    std::string_view section, next, name, next_name;
    r.pop_int32(playing).pop_float(position).pop_float(start).pop_float(end);
    r.pop_string(section).pop_string(next).pop_string(name).pop_string(next_name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(position, 1.5f);
    EXPECT_EQ(start, 0.0f);
    EXPECT_EQ(end, 8.0f);
    // Identifiers travel as text: 36 characters and a NUL, padded to 40 bytes, twice 40 being the
    // 80 counted above.
    EXPECT_EQ(section, osr::util::uuid_to_string(s.section));
    EXPECT_EQ(next, osr::util::uuid_to_string(s.next_section));
    EXPECT_EQ(name, "A");
    EXPECT_EQ(next_name, "B");
}

// --- the packet callback ----------------------------------------------------

struct osc_packet : ::testing::Test
{
    // Plays one datagram through the packet callback: the bytes are copied into prepared space,
    // and commit makes them readable. Records pile up in seen in the order of the calls.
    void feed(const std::string& bytes)
    {
        boost::asio::streambuf buf;
        const auto space = buf.prepare(bytes.size());
        boost::asio::buffer_copy(space, boost::asio::buffer(bytes));
        buf.commit(bytes.size());
        osc::on_osc_packet(buf, [this](const osc::message& m) {
            // The address is copied into a string, so the record stays valid once the message is
            // gone.
            seen.push_back({std::string(m.address()), m.error(), m.storage().size()});
            // The result says whether somebody holds the address; it decides whether a malformed
            // message is also traced.
            return m.address() == "/osr/v1/play" || m.address() == "/osr/v1/timeline/add";
        });
        // At most one packet's worth is consumed: a 5000-byte datagram leaves 5000 - 4096 = 904
        // bytes in the buffer.
        EXPECT_EQ(buf.size(),
                  bytes.size() > osc::max_packet_size ? bytes.size() - osc::max_packet_size : 0u);
    }

    struct record
    {
        std::string address;
        int error;
        std::size_t size;
    };
    std::vector<record> seen;
};

TEST_F(osc_packet, every_datagram_reaches_the_receiver)
{
    feed(atom("/osr/v1/play") + atom(","));
    // No type tag string follows the address: the error is set, yet the receiver still learns the
    // address.
    feed(atom("/osr/v1/play"));
    feed("");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].error, 0);
    EXPECT_EQ(seen[1].address, "/osr/v1/play");
    EXPECT_EQ(seen[1].error, 2);
    EXPECT_EQ(seen[2].address, "");
    EXPECT_EQ(seen[2].error, 1);
}

TEST_F(osc_packet, only_the_first_4096_bytes_are_read)
{
    const std::string add =
        atom("/osr/v1/timeline/add") + atom(",s") + atom(std::string(4970, 'a'));
    // The address takes 24 bytes, the tags 4, and 4970 letters with their NUL are padded to 4972.
    // The cut at 4096 falls inside the letters, so the string loses its end and the arguments are
    // malformed.
    ASSERT_EQ(add.size(), 5000u);
    feed(add);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "/osr/v1/timeline/add");
    EXPECT_EQ(seen[0].error, osc::malformed_arguments);
    EXPECT_EQ(seen[0].size, 4096u);
}

TEST_F(osc_packet, malformed_datagrams_nobody_holds_get_one_trace_line)
{
    // Must exist before the first feed, or the lines to be counted would not be captured.
    osr::test::log_capture log;
    feed(atom("/osr/v1/play") + atom(",N")); // held: the handler reports it
    feed(atom("/osr/v1/other") + atom(",")); // well formed, unknown: silent
    EXPECT_EQ(log.text(), "");
    feed(atom("/osr/v1/other") + atom(",N")); // malformed, unknown
    feed("#bundle");                          // malformed, no address
    const auto lines = log.text();
    // Counting line feeds proves that the two dropped datagrams gave one line each and nothing
    // else was logged.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    // 16 bytes of padded address and 4 of tags make the 20 reported here.
    EXPECT_NE(lines.find("trace dropped malformed osc datagram of 20 bytes (error 4)"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("trace dropped malformed osc datagram of 7 bytes (error 1)"),
              std::string::npos)
        << lines;
}

} // namespace
