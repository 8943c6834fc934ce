#pragma once

#include "osr/util/random.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace osr::util {

// A 128-bit identifier typed by an empty tag, so that identifiers of
// different kinds never mix. Both words 0 (nil) means "none".
template <class Tag> struct uuid_for
{
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;

    constexpr bool is_nil() const { return w0 == 0 && w1 == 0; }
    static constexpr uuid_for nil() { return {}; }

    // Word 0 then word 1, unsigned.
    friend constexpr bool operator==(const uuid_for&, const uuid_for&) = default;
    friend constexpr std::strong_ordering operator<=>(const uuid_for&, const uuid_for&) = default;
};

// Tag of the worker pool's cancellable work items.
struct work_tag
{
};

namespace detail {
std::string uuid_words_to_string(std::uint64_t w0, std::uint64_t w1);
// The same 36 characters into `out`, without a terminator.
void uuid_words_to_chars(std::uint64_t w0, std::uint64_t w1, char (&out)[36]);
// Throws std::runtime_error "invalid uuid".
std::pair<std::uint64_t, std::uint64_t> parse_uuid_words(std::string_view text);
} // namespace detail

// One folding step of the pair hash (the 64-bit murmur mix). Hash containers
// walked by the draws iterate in an order that follows from it.
constexpr std::uint64_t hash_fold(std::uint64_t h, std::uint64_t value)
{
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    std::uint64_t k = value * m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h += 0xe6546b64ull;
    return h;
}

namespace detail {
// Drawn once per process from the random device.
std::uint64_t uuid_hash_key() noexcept;

// The 64-bit finaliser of murmur3: every input bit moves every output bit.
constexpr std::uint64_t mix64(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}
} // namespace detail

// The hash of both words under a key of the process, for the standard hash
// containers whose order nothing observes. Identifiers come from documents,
// which may choose them to share their first word (the std::hash of an
// identifier, which fixes the order of the persistent containers) or any
// other unkeyed hash; such keys would pile up in one bucket.
struct uuid_hash
{
    template <class Tag> std::size_t operator()(const uuid_for<Tag>& id) const noexcept
    {
        const std::uint64_t k = detail::uuid_hash_key();
        return static_cast<std::size_t>(detail::mix64(detail::mix64(id.w0 ^ k) + id.w1));
    }
};

// random_uuid from its four outputs drawn before, in draw order.
template <class Tag> uuid_for<Tag> uuid_of_outputs(const std::uint32_t* outputs)
{
    const std::uint64_t a = uniform_uint64_of(outputs);
    const std::uint64_t b = uniform_uint64_of(outputs + 2);
    return {(a & 0xfff0ffffffffffffull) | 0x0004000000000000ull, (b & ~std::uint64_t{15}) | 8u};
}
inline constexpr std::size_t uuid_outputs = 4;

// A version-4 identifier from four outputs: two full-range 64-bit draws.
template <class Tag> uuid_for<Tag> random_uuid(random_engine& engine)
{
    std::uint32_t outputs[uuid_outputs];
    for (auto& o : outputs) {
        o = engine();
    }
    return uuid_of_outputs<Tag>(outputs);
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, each word least
// significant nibble first.
template <class Tag> std::string uuid_to_string(uuid_for<Tag> id)
{
    return detail::uuid_words_to_string(id.w0, id.w1);
}

// Accepts the text form or the same 32 digits without dashes, in either case.
// Throws std::runtime_error "invalid uuid".
template <class Tag> uuid_for<Tag> parse_uuid(std::string_view text)
{
    const auto [w0, w1] = detail::parse_uuid_words(text);
    return {w0, w1};
}

} // namespace osr::util

template <class Tag> struct std::hash<osr::util::uuid_for<Tag>>
{
    std::size_t operator()(const osr::util::uuid_for<Tag>& id) const noexcept
    {
        return static_cast<std::size_t>(id.w0);
    }
};

template <class Tag> struct std::hash<std::pair<osr::util::uuid_for<Tag>, osr::util::uuid_for<Tag>>>
{
    std::size_t operator()(
        const std::pair<osr::util::uuid_for<Tag>, osr::util::uuid_for<Tag>>& p) const noexcept
    {
        std::uint64_t h = 0;
        h = osr::util::hash_fold(h, p.first.w0);
        h = osr::util::hash_fold(h, p.second.w0);
        return static_cast<std::size_t>(h);
    }
};
