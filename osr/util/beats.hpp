#pragma once

#include <chrono>
#include <compare>

namespace osr::audio {

// A length or position in beats, kept apart from seconds by its type.
struct beats_t
{
    double value = 0.0;

    constexpr beats_t() = default;
    constexpr explicit beats_t(double v) : value(v) {}

    constexpr double count() const { return value; }

    constexpr beats_t operator-() const { return beats_t{-value}; }
    constexpr beats_t operator+() const { return *this; }

    constexpr beats_t& operator+=(beats_t o)
    {
        value += o.value;
        return *this;
    }
    constexpr beats_t& operator-=(beats_t o)
    {
        value -= o.value;
        return *this;
    }
    constexpr beats_t& operator*=(double f)
    {
        value *= f;
        return *this;
    }
    constexpr beats_t& operator/=(double f)
    {
        value /= f;
        return *this;
    }

    friend constexpr beats_t operator+(beats_t a, beats_t b) { return beats_t{a.value + b.value}; }
    friend constexpr beats_t operator-(beats_t a, beats_t b) { return beats_t{a.value - b.value}; }
    friend constexpr beats_t operator*(beats_t a, double f) { return beats_t{a.value * f}; }
    friend constexpr beats_t operator*(double f, beats_t a) { return beats_t{f * a.value}; }
    friend constexpr beats_t operator/(beats_t a, double f) { return beats_t{a.value / f}; }
    // The ratio of two lengths is a plain number.
    friend constexpr double operator/(beats_t a, beats_t b) { return a.value / b.value; }

    friend constexpr bool operator==(beats_t, beats_t) = default;
    friend constexpr auto operator<=>(beats_t a, beats_t b) { return a.value <=> b.value; }
};

using seconds_t = std::chrono::duration<double>;

// seconds = beats × 60 / bpm, in that order of operations.
constexpr seconds_t beats_to_seconds(beats_t beats, double bpm)
{
    return seconds_t{beats.value * 60.0 / bpm};
}

// beats = seconds × bpm / 60, in that order of operations.
constexpr beats_t seconds_to_beats(seconds_t seconds, double bpm)
{
    return beats_t{seconds.count() * bpm / 60.0};
}

} // namespace osr::audio
