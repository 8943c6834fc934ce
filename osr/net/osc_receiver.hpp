// The receiving side of the OSC commands: a record type's message read into
// the record, and a table of commands turned into a UDP datagram callback.
//
//   auto callback = osc::receiver(
//       osc::detail::handler_impl<v1::play, decltype(h)>{h},
//       osc::detail::handler_impl<v1::repeat, decltype(r)>{r});
//   server.run(callback);
//
// A record's fields take their arguments in order: double "d", bool "i" (not
// 0 is true), float "f", identifier "s" (parsed as a uuid). A datagram whose
// address no entry holds is dropped silently; a command that cannot be read,
// or whose handler throws, is logged and dropped, and the next datagram is
// read as usual.
#pragma once

#include "osr/net/osc.hpp"
#include "osr/net/osc_address.hpp"
#include "osr/net/osc_packet.hpp"
#include "osr/store/event_loop.hpp"
#include "osr/util/uuid.hpp"

#include <boost/pfr/core.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace osr::net::osc {

namespace detail {

// Warning "error while parsing message: {address}: {text}".
void log_parse_error(std::string_view address, const char* text);
// Warning "osc message with extra arguments for: {address}".
void log_extra_arguments(std::string_view address);

// Fields a remote peer could make non-finite: a NaN gain would reach the mix
// and the saved document, so such a command is refused whole.
struct field_reader
{
    osc::reader in;
    bool finite = true;

    void read(double& out)
    {
        in.pop_double(out);
        finite = finite && std::isfinite(out);
    }
    void read(float& out)
    {
        in.pop_float(out);
        finite = finite && std::isfinite(out);
    }
    void read(bool& out)
    {
        std::int32_t v = 0;
        in.pop_int32(v);
        out = v != 0;
    }
    // A text that could not be read stays empty, which the parser refuses too.
    template <class Tag> void read(util::uuid_for<Tag>& out)
    {
        std::string_view text;
        in.pop_string(text);
        out = util::parse_uuid<Tag>(text);
    }
};

// The record of the message's arguments. Throws std::runtime_error
// "invalid uuid", "read_action, not ok <address>" when the message or an
// argument is missing or mistyped, or "read_action, not finite <address>";
// more arguments than fields only draw a warning.
template <class Msg> Msg read_action(const message& m)
{
    Msg msg{};
    field_reader r{osc::reader(m)};
    boost::pfr::for_each_field(msg, [&r](auto& field) { r.read(field); });
    if (!r.in.ok()) {
        throw std::runtime_error("read_action, not ok " + address_of<Msg>());
    }
    if (!r.finite) {
        throw std::runtime_error("read_action, not finite " + address_of<Msg>());
    }
    if (r.in.index() != m.arguments().size()) {
        log_extra_arguments(address_of<Msg>());
    }
    return msg;
}

struct address_hash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept
    {
        return std::hash<std::string_view>{}(s);
    }
};

// Reading callbacks by address, looked up without copying the address.
template <class H>
using dispatcher_map =
    std::unordered_map<std::string, std::function<void(const message&, const H&)>, address_hash,
                       std::equal_to<>>;

// Stores under the record's address the callback that reads the record and
// hands it to the handler, all under the guard.
template <class Msg, class H> void fill_dispatcher(dispatcher_map<H>& map)
{
    map.emplace(address_of<Msg>(), [](const message& m, const H& handler) {
        try {
            handler(read_action<Msg>(m));
        } catch (const std::exception& e) {
            log_parse_error(m.address(), e.what());
        }
    });
}

// One command of a receiver table: its record type bound to its handler.
template <class Msg, class H> struct handler_impl
{
    explicit handler_impl(H h) : handler(std::move(h)) { fill_dispatcher<Msg, H>(map); }

    // Runs the command when the address is its own.
    bool try_run(const message& m) const
    {
        const auto it = map.find(m.address());
        if (it == map.end()) {
            return false;
        }
        it->second(m, handler);
        return true;
    }

    dispatcher_map<H> map;
    H handler;
};

template <class Msg, class H> handler_impl<Msg, H> make_handler_impl(H h)
{
    return handler_impl<Msg, H>(std::move(h));
}

// Posts each record with a copy of the callable to the loop, and returns.
template <class F> class posting_handler
{
public:
    posting_handler(store::event_loop_iface& loop, F f) : loop_(&loop), f_(std::move(f)) {}

    template <class Msg> void operator()(const Msg& msg) const
    {
        loop_->post([f = f_, msg] { f(msg); });
    }

private:
    store::event_loop_iface* loop_;
    F f_;
};

} // namespace detail

// A handler that runs `f` with the record on the loop, not on the caller's thread.
template <class F> detail::posting_handler<F> handler(store::event_loop_iface& loop, F f)
{
    return {loop, std::move(f)};
}

// The datagram callback of a table: the first entry, in order, whose address
// equals the message's (exactly: no pattern matching) runs.
template <class... Impls>
std::function<void(boost::asio::basic_streambuf<>&)> receiver(Impls... impls)
{
    return
        [table = std::make_tuple(std::move(impls)...)](boost::asio::basic_streambuf<>& datagram) {
            on_osc_packet(datagram, [&table](const message& m) {
                return std::apply([&m](const auto&... entry) { return (entry.try_run(m) || ...); },
                                  table);
            });
        };
}

} // namespace osr::net::osc
