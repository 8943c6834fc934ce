// Writers of outbound OSC messages for the UDP client: a record's fields, in
// declaration order, become the message's arguments.
#pragma once

#include "osr/net/osc.hpp"
#include "osr/net/osc_address.hpp"
#include "osr/net/osc_packet.hpp"
#include "osr/util/uuid.hpp"

#include <boost/pfr/core.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace osr::net::osc {

namespace detail {

inline void push_field(message_builder& b, std::int32_t v)
{
    b.push_int32(v);
}
inline void push_field(message_builder& b, std::int64_t v)
{
    b.push_int64(v);
}
inline void push_field(message_builder& b, float v)
{
    b.push_float(v);
}
inline void push_field(message_builder& b, double v)
{
    b.push_double(v);
}
// Flags travel as integers, as the commands receive them.
inline void push_field(message_builder& b, bool v)
{
    b.push_int32(v ? 1 : 0);
}
inline void push_field(message_builder& b, const std::string& v)
{
    b.push_string(v);
}
template <class Tag> void push_field(message_builder& b, const util::uuid_for<Tag>& id)
{
    b.push_string(util::uuid_to_string(id));
}
// Any other field type has no tag: a compile error, not a guess.
template <class T> void push_field(message_builder&, const T&) = delete;

} // namespace detail

// The message of a record: its type's address, then its fields.
template <class Msg> message_builder build_message(const Msg& msg)
{
    message_builder b(detail::address_of<Msg>());
    boost::pfr::for_each_field(msg, [&b](const auto& field) { detail::push_field(b, field); });
    return b;
}

// A writer for udp_client::send, holding a copy of the record; it writes the
// message as one datagram.
template <class Msg> auto sender(Msg msg)
{
    return [msg = std::move(msg)](boost::asio::basic_streambuf<>& out) {
        write_packet(build_message(msg), out);
    };
}

} // namespace osr::net::osc
