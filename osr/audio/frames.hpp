/*
 * Wraps a signed 64-bit frame count and converts it to and from seconds at a sample rate the
 * caller passes in, since no rate is stored.
 */
#pragma once

#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>

namespace osr::audio {

// A count of sample frames: block lengths, positions inside buffers, offsets
// inside a block.
struct frames_t
{
    std::int64_t value = 0;

    constexpr frames_t() = default;
    // Left implicit so that the conversions and operators below can return a bare integer, and
    // callers can pass one as a count.
    constexpr frames_t(std::int64_t v) : value{v} {}

    // Seconds to frames, rounded half away from zero.
    static frames_t from_time(std::chrono::duration<double> t, std::int64_t rate)
    {
        return static_cast<std::int64_t>(std::round(t.count() * static_cast<double>(rate)));
    }
    // For 0.3125 s at a rate of 8, which is 2.5 frames, this gives 2, while from_time and
    // from_time_ceil give 3. Negative times move away from zero here: -2.5 becomes -3.
    static frames_t from_time_floor(std::chrono::duration<double> t, std::int64_t rate)
    {
        return static_cast<std::int64_t>(std::floor(t.count() * static_cast<double>(rate)));
    }
    static frames_t from_time_ceil(std::chrono::duration<double> t, std::int64_t rate)
    {
        return static_cast<std::int64_t>(std::ceil(t.count() * static_cast<double>(rate)));
    }

    std::chrono::duration<double> to_time(std::int64_t rate) const
    {
        return std::chrono::duration<double>{static_cast<double>(value) /
                                             static_cast<double>(rate)};
    }

    friend constexpr bool operator==(frames_t, frames_t) = default;
    friend constexpr auto operator<=>(frames_t, frames_t) = default;

    friend constexpr frames_t operator+(frames_t a, frames_t b) { return a.value + b.value; }
    friend constexpr frames_t operator-(frames_t a, frames_t b) { return a.value - b.value; }
    friend constexpr frames_t operator*(frames_t a, frames_t b) { return a.value * b.value; }
    // Integer division drops the fraction towards zero and % keeps the sign of a, so -7 / 2 is -3
    // and -7 % 2 is -1. b must not be zero.
    friend constexpr frames_t operator/(frames_t a, frames_t b) { return a.value / b.value; }
    friend constexpr frames_t operator%(frames_t a, frames_t b) { return a.value % b.value; }
    constexpr frames_t operator-() const { return -value; }
    constexpr frames_t& operator+=(frames_t o)
    {
        value += o.value;
        return *this;
    }
    constexpr frames_t& operator-=(frames_t o)
    {
        value -= o.value;
        return *this;
    }
};

} // namespace osr::audio
