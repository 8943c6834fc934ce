// Parses arbitrary bytes as one OSC message, then reads its arguments with
// every tag. Any read outside the bytes, any crash, or a well-formed message
// that does not write back to the same bytes is a fault.

#include "osr/net/osc.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace osc = osr::net::osc;

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// Pops one argument with the given tag's reader.
void pop(osc::reader& r, char tag, osc::message_builder* echo)
{
    switch (tag) {
    case 'i': {
        std::int32_t v = 0;
        if (r.pop_int32(v).ok() && echo) {
            echo->push_int32(v);
        }
        break;
    }
    case 'h': {
        std::int64_t v = 0;
        if (r.pop_int64(v).ok() && echo) {
            echo->push_int64(v);
        }
        break;
    }
    case 'f': {
        float v = 0;
        if (r.pop_float(v).ok() && echo) {
            echo->push_float(v);
        }
        break;
    }
    case 'd': {
        double v = 0;
        if (r.pop_double(v).ok() && echo) {
            echo->push_double(v);
        }
        break;
    }
    case 's': {
        std::string_view v;
        if (r.pop_string(v).ok() && echo) {
            check(v.find('\0') == std::string_view::npos);
            echo->push_string(v);
        }
        break;
    }
    case 'b': {
        std::span<const char> v;
        if (r.pop_blob(v).ok() && echo) {
            echo->push_blob(v);
        }
        break;
    }
    default: {
        bool v = false;
        if (r.pop_bool(v).ok() && echo) {
            echo->push_bool(v);
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const osc::message m(std::span<const char>(reinterpret_cast<const char*>(data), size));
    const auto storage = m.storage();
    check(m.error() >= osc::no_error && m.error() <= osc::unsupported_tag);
    check(m.arguments().size() <= m.type_tags().size());
    for (const auto& a : m.arguments()) {
        check(a.offset <= storage.size() && a.size <= storage.size() - a.offset);
    }

    // Each tag as the message gives it: a well-formed message writes back
    // to exactly its own bytes.
    osc::message_builder echo(m.address());
    osc::reader r(m);
    for (const char tag : m.type_tags()) {
        pop(r, tag, m.error() == osc::no_error ? &echo : nullptr);
    }
    if (m.error() == osc::no_error) {
        check(r.ok() && r.remaining() == 0);
        const auto bytes = echo.bytes();
        check(bytes.size() == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0));
    }

    // Every tag against every argument: mismatches only set errors.
    for (const char tag : std::string_view("ihfdsbTF")) {
        osc::reader any(m);
        for (std::size_t i = 0; i <= m.arguments().size(); ++i) {
            pop(any, tag, nullptr);
        }
        check(any.error() != osc::no_error);
    }
    return 0;
}
