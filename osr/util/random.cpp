#include "osr/util/random.hpp"
#include "osr/util/log.hpp"
#include "osr/util/random_words.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace osr::util {

namespace {

constexpr std::size_t shift_size = 397;
constexpr std::uint32_t matrix_a = 0x9908b0dfu;
constexpr std::uint32_t upper_mask = 0x80000000u;
constexpr std::uint32_t lower_mask = 0x7fffffffu;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the next unsigned decimal number the way a stream does: blanks
// skipped, then the longest run of digits. No digits, or a value above
// `limit`, is a malformed token.
bool read_number(const std::string& text, std::size_t& pos, std::uint64_t limit,
                 std::uint64_t& value, bool saturate)
{
    while (pos < text.size() && is_blank(text[pos])) {
        ++pos;
    }
    const std::size_t start = pos;
    std::uint64_t v = 0;
    bool overflow = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        if (!overflow) {
            if (v > (limit - digit) / 10) {
                overflow = true;
            } else {
                v = v * 10 + digit;
            }
        }
        ++pos;
    }
    if (pos == start) {
        return false;
    }
    if (overflow) {
        if (!saturate) {
            return false;
        }
        v = limit;
    }
    value = v;
    return true;
}

// The twist reads the top bit of the first word and every other word in full;
// when all of them are 0 it yields 0 for ever.
bool is_degenerate(const std::array<std::uint32_t, random_engine::state_size>& w)
{
    return (w[0] & upper_mask) == 0 &&
           std::all_of(w.begin() + 1, w.end(), [](std::uint32_t v) { return v == 0; });
}

bool detect_avx2() noexcept
{
    __builtin_cpu_init(); // may run before the runtime's own initialisation
    return __builtin_cpu_supports("avx2");
}

// Known once the library has loaded; an engine used before that (by another
// unit's static initialisation) takes the narrow entries, which give the
// same words.
const bool wide_words = detect_avx2();

// The select of the matrix is a mask, not a branch, so the loops vectorise.
[[gnu::always_inline]] inline std::uint32_t twist(std::uint32_t hi, std::uint32_t lo,
                                                  std::uint32_t far)
{
    const std::uint32_t y = (hi & upper_mask) | (lo & lower_mask);
    return far ^ (y >> 1) ^ (matrix_a & (0u - (y & 1u)));
}

// Each word reads the old word after it; the second loop reads words the
// first already replaced, 227 behind, so vectors of up to 227 words agree
// with the word-by-word recurrence.
[[gnu::always_inline]] inline void refill_words(std::uint32_t* w)
{
    constexpr std::size_t n = random_engine::state_size;
    constexpr std::size_t m = shift_size;
    for (std::size_t k = 0; k < n - m; ++k) {
        w[k] = twist(w[k], w[k + 1], w[k + m]);
    }
    for (std::size_t k = n - m; k < n - 1; ++k) {
        w[k] = twist(w[k], w[k + 1], w[k + m - n]);
    }
    w[n - 1] = twist(w[n - 1], w[0], w[m - 1]);
}

[[gnu::always_inline]] inline void temper_words(const std::uint32_t* __restrict w,
                                                std::uint32_t* __restrict out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = detail::temper(w[i]);
    }
}

} // namespace

namespace detail {

void refill_words_narrow(std::uint32_t* words) noexcept
{
    refill_words(words);
}

__attribute__((target("avx2"))) void refill_words_wide(std::uint32_t* words) noexcept
{
    refill_words(words);
}

void temper_words_narrow(const std::uint32_t* words, std::uint32_t* out, std::size_t n) noexcept
{
    temper_words(words, out, n);
}

__attribute__((target("avx2"))) void temper_words_wide(const std::uint32_t* words,
                                                       std::uint32_t* out, std::size_t n) noexcept
{
    temper_words(words, out, n);
}

bool has_wide_words() noexcept
{
    return wide_words;
}

} // namespace detail

void random_engine::seed(std::uint32_t value)
{
    words_[0] = value;
    for (std::uint32_t i = 1; i < state_size; ++i) {
        const std::uint32_t prev = words_[i - 1];
        words_[i] = 1812433253u * (prev ^ (prev >> 30)) + i;
    }
    index_ = state_size;
}

void random_engine::regenerate()
{
    if (wide_words) {
        detail::refill_words_wide(words_.data());
    } else {
        detail::refill_words_narrow(words_.data());
    }
    index_ = 0;
}

void random_engine::generate(result_type* out, std::size_t n)
{
    while (n != 0) {
        if (index_ >= state_size) {
            regenerate();
        }
        const std::size_t k = std::min<std::size_t>(n, state_size - index_);
        const std::uint32_t* w = words_.data() + index_;
        if (wide_words) {
            detail::temper_words_wide(w, out, k);
        } else {
            detail::temper_words_narrow(w, out, k);
        }
        index_ += static_cast<std::uint32_t>(k);
        out += k;
        n -= k;
    }
}

random_engine::random_engine(const std::string& text)
{
    read_text(text);
    if (is_degenerate(words_)) {
        // Every identifier drawn from it would be the same.
        util::logger()->warn("random engine state of zeros read as the default state");
        seed(default_seed);
    }
}

void random_engine::read_text(const std::string& text)
{
    seed(default_seed);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < state_size; ++i) {
        std::uint64_t v = 0;
        const std::size_t before = pos;
        if (!read_number(text, pos, 0xffffffffu, v, false)) {
            // Stop at the end of the text, or zero the word at a bad token.
            std::size_t rest = before;
            while (rest < text.size() && is_blank(text[rest])) {
                ++rest;
            }
            if (rest < text.size()) {
                words_[i] = 0;
            }
            return;
        }
        words_[i] = static_cast<std::uint32_t>(v);
    }
    std::uint64_t index = 0;
    const std::size_t before = pos;
    if (read_number(text, pos, std::numeric_limits<std::uint64_t>::max(), index, true)) {
        index_ = index >= state_size ? static_cast<std::uint32_t>(state_size)
                                     : static_cast<std::uint32_t>(index);
        return;
    }
    std::size_t rest = before;
    while (rest < text.size() && is_blank(text[rest])) {
        ++rest;
    }
    if (rest < text.size()) {
        index_ = 0;
    }
}

random_engine::operator std::string() const
{
    std::string out;
    out.reserve(state_size * 11 + 4);
    char digits[12];
    auto append = [&](std::uint64_t v) {
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) {
            out.push_back(digits[--n]);
        }
    };
    for (const std::uint32_t w : words_) {
        append(w);
        out.push_back(' ');
    }
    append(index_);
    return out;
}

random_engine& random_engine::randomized()
{
    seed(random_seed());
    return *this;
}

std::uint32_t random_seed()
{
    std::random_device device("default");
    return device();
}

std::uint64_t uniform_int(random_engine& engine, std::uint64_t a, std::uint64_t b)
{
    constexpr std::uint64_t output_range = 0xffffffffu;
    const std::uint64_t r = b - a;
    if (r < output_range) {
        const std::uint64_t span = r + 1;
        const std::uint64_t scaling = output_range / span;
        const std::uint64_t limit = span * scaling;
        std::uint64_t x = 0;
        do {
            x = engine();
        } while (x >= limit);
        return a + x / scaling;
    }
    if (r == output_range) {
        return a + engine();
    }
    // The loop below takes its first value for the whole range.
    if (r == ~std::uint64_t{0}) {
        return uniform_uint64(engine);
    }
    std::uint64_t x = 0;
    std::uint64_t hi = 0;
    do {
        // The high part is drawn before the low output.
        hi = uniform_int(engine, 0, r >> 32) << 32;
        x = hi + engine();
    } while (x > r || x < hi);
    return a + x;
}

double unit_double(random_engine& engine)
{
    const double lo = static_cast<double>(engine());
    const double hi = static_cast<double>(engine());
    const double result = (lo + hi * 4294967296.0) / 18446744073709551616.0;
    if (result >= 1.0) {
        return std::nextafter(1.0, 0.0);
    }
    return result;
}

float uniform_float(random_engine& engine, float lo, float hi)
{
    return unit_float(engine) * (hi - lo) + lo;
}

double uniform_double(random_engine& engine, double lo, double hi)
{
    return unit_double(engine) * (hi - lo) + lo;
}

} // namespace osr::util
