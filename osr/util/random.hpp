#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace osr::util {

namespace detail {
// The tempering of one state word into one output.
constexpr std::uint32_t temper(std::uint32_t y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}
} // namespace detail

// The model's generator: a 32-bit Mersenne Twister (the parameters, seeding
// and outputs of std::mt19937). Its state is stored in documents, so the
// text form and every draw below are fixed: changing any of them changes
// the pieces that old documents replay.
class random_engine
{
public:
    using result_type = std::uint32_t;

    static constexpr std::size_t state_size = 624;
    static constexpr result_type default_seed = 5489u;

    random_engine() { seed(default_seed); }
    random_engine(std::uint32_t value) { seed(value); }

    // Reads the text form written by operator std::string. Never throws: the
    // state starts default-seeded; reading stops at the end of the text or at
    // the first token that is not an unsigned 32-bit number (that word
    // becomes 0); an index of 624 or more reads as 624. A state that can only
    // yield 0 (every word 0 but the low bits of the first) reads as the
    // default state, with a warning.
    explicit random_engine(const std::string& text);

    // 625 decimal numbers separated by single spaces: the state words in
    // storage order, then the index.
    explicit operator std::string() const;

    void seed(std::uint32_t value);
    // Reseeds in place from the operating system's random device.
    random_engine& randomized();

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }

    result_type operator()()
    {
        if (index_ >= state_size) {
            regenerate();
        }
        return detail::temper(words_[index_++]);
    }

    // The next n outputs into `out`, as n calls give them; a run of them
    // costs less than a call each.
    void generate(result_type* out, std::size_t n);

    void discard(unsigned long long n)
    {
        for (; n != 0; --n) {
            (*this)();
        }
    }

    const std::array<std::uint32_t, state_size>& words() const { return words_; }
    std::size_t index() const { return index_; }

    friend bool operator==(const random_engine&, const random_engine&) = default;

private:
    void regenerate();
    void read_text(const std::string& text);

    // Words are 32 bits wide by type, so no input can make the engine return
    // values above 2^32 - 1.
    std::array<std::uint32_t, state_size> words_{};
    std::uint32_t index_ = state_size;
};

// One value of the operating system's random device ("default" token).
// Throws what std::random_device throws when the device cannot be opened.
std::uint32_t random_seed();

// The draws. Each consumes a fixed, documented number of outputs, so a stored
// engine replays the same choices.

// Uniform on [a, b] (a <= b). Ranges below 2^32 - 1 take one output or more
// (rejection), the range 2^32 - 1 exactly one, larger ranges draw the high part
// first, then one output for the low part, repeating until the value fits.
std::uint64_t uniform_int(random_engine& engine, std::uint64_t a, std::uint64_t b);

// uniform_int(engine, 0, 2^64 - 1): the high output, then the low one. Inline,
// as identifiers are drawn by the tens of thousands per edit.
inline std::uint64_t uniform_uint64(random_engine& engine)
{
    const std::uint64_t hi = engine();
    return (hi << 32) | engine();
}
// The same from two outputs drawn before, the high one first.
inline std::uint64_t uniform_uint64_of(const std::uint32_t* outputs)
{
    return (std::uint64_t{outputs[0]} << 32) | outputs[1];
}

// unit_float of the output `y`.
inline float unit_float_of(std::uint32_t y)
{
    const float result = static_cast<float>(y) / 4294967296.0f;
    if (result >= 1.0f) {
        return std::nextafter(1.0f, 0.0f);
    }
    return result;
}
// [0, 1) from one output, in single precision. Inline for the region draws,
// which take one per region.
inline float unit_float(random_engine& engine)
{
    return unit_float_of(engine());
}
// [0, 1) from two outputs, the first one the low half.
double unit_double(random_engine& engine);

// unit * (hi - lo) + lo in the same precision.
float uniform_float(random_engine& engine, float lo, float hi);
double uniform_double(random_engine& engine, double lo, double hi);

} // namespace osr::util
