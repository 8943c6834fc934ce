#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/util/random.hpp"
#include "osr/util/random_words.hpp"

namespace {

using osr::util::random_engine;

std::string text_of(const std::mt19937& g)
{
    std::ostringstream out;
    out << g;
    return out.str();
}

// How many outputs a draw took: advance a copy output by output until it
// matches the engine after the draw.
int outputs_taken(random_engine before, const random_engine& after)
{
    for (int n = 0; n < 64; ++n) {
        if (before == after) {
            return n;
        }
        before();
    }
    return -1;
}

TEST(random_engine, default_seed_gives_the_standard_sequence)
{
    random_engine e;
    EXPECT_EQ(e(), 3499211612u);
    EXPECT_EQ(e(), 581869302u);
    EXPECT_EQ(e(), 3890346734u);
    EXPECT_EQ(e(), 3586334585u);
    const std::string fresh(random_engine{});
    EXPECT_TRUE(fresh.ends_with(" 624"));
}

TEST(random_engine, matches_std_mt19937_outputs_and_text_for_many_seeds)
{
    for (std::uint32_t seed : {0u, 1u, 5489u, 123456789u, 0xffffffffu, 0x80000000u}) {
        random_engine e(seed);
        std::mt19937 ref(seed);
        EXPECT_EQ(static_cast<std::string>(e), text_of(ref)) << seed;
        for (int i = 0; i < 5000; ++i) {
            ASSERT_EQ(e(), ref()) << "seed " << seed << " output " << i;
        }
        // The text form is the standard one, mid-block included.
        EXPECT_EQ(static_cast<std::string>(e), text_of(ref)) << seed;
    }
}

TEST(random_engine, text_round_trip_replays_the_same_outputs)
{
    random_engine e(42);
    e.discard(1000); // mid-block: index is not 624
    const std::string text(e);
    random_engine back(text);
    EXPECT_EQ(back, e);
    EXPECT_EQ(static_cast<std::string>(back), text);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(back(), e());
    }
    // The standard library reads our text as its own.
    std::mt19937 ref;
    std::istringstream in(text);
    in >> ref;
    random_engine again(text);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(again(), ref());
    }
}

// Runs of outputs against one call each, from positions in the block and
// lengths that stop short of, reach, and pass its end (624 words).
TEST(random_engine, generated_runs_are_the_outputs_of_single_calls)
{
    struct run_case
    {
        std::size_t skip;
        std::size_t count;
    };
    const run_case cases[] = {{0, 0},   {0, 1},   {0, 623}, {0, 624}, {0, 625},
                              {620, 4}, {620, 5}, {623, 1}, {624, 1}, {3, 1300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " count " << c.count);
        random_engine one(99);
        one.discard(c.skip);
        random_engine run = one;
        std::vector<std::uint32_t> outputs(c.count + 1, 0xdeadbeefu);
        run.generate(outputs.data(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(outputs[i], one()) << i;
        }
        EXPECT_EQ(outputs[c.count], 0xdeadbeefu);
        EXPECT_EQ(run, one);
        EXPECT_EQ(run(), one());
    }
}

// The refill word by word, as the recurrence is usually written.
void plain_refill(std::uint32_t* w)
{
    constexpr std::size_t n = 624;
    constexpr std::size_t m = 397;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t y = (w[k] & 0x80000000u) | (w[(k + 1) % n] & 0x7fffffffu);
        w[k] = w[(k + m) % n] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
    }
}

using words_fn = void (*)(std::uint32_t*) noexcept;
using temper_fn = void (*)(const std::uint32_t*, std::uint32_t*, std::size_t) noexcept;

struct words_entry
{
    const char* name;
    words_fn refill;
    temper_fn temper;
};

std::vector<words_entry> words_entries()
{
    std::vector<words_entry> entries{
        {"narrow", osr::util::detail::refill_words_narrow, osr::util::detail::temper_words_narrow}};
    if (osr::util::detail::has_wide_words()) {
        entries.push_back(
            {"wide", osr::util::detail::refill_words_wide, osr::util::detail::temper_words_wide});
    }
    return entries;
}

// States whose words set and clear the bits the refill reads: the top bit,
// the low bit (which selects the matrix) and everything between.
std::vector<std::array<std::uint32_t, 624>> refill_states()
{
    std::vector<std::array<std::uint32_t, 624>> states;
    for (std::uint32_t seed : {5489u, 0u, 0xffffffffu}) {
        std::mt19937 g(seed);
        std::array<std::uint32_t, 624> w{};
        for (auto& v : w) {
            v = g();
        }
        states.push_back(w);
    }
    std::array<std::uint32_t, 624> ones{};
    ones.fill(0xffffffffu);
    states.push_back(ones);
    std::array<std::uint32_t, 624> alternating{};
    for (std::size_t k = 0; k < alternating.size(); ++k) {
        alternating[k] = k % 2 == 0 ? 0x80000001u : 0x7ffffffeu;
    }
    states.push_back(alternating);
    std::array<std::uint32_t, 624> counting{};
    for (std::size_t k = 0; k < counting.size(); ++k) {
        counting[k] = static_cast<std::uint32_t>(k);
    }
    states.push_back(counting);
    return states;
}

TEST(random_engine, vector_refills_give_the_words_of_the_plain_recurrence)
{
    for (const auto& entry : words_entries()) {
        SCOPED_TRACE(entry.name);
        for (auto state : refill_states()) {
            // Several refills in a row, each from the last one's words; the
            // word after the block stays untouched.
            std::vector<std::uint32_t> fast(state.begin(), state.end());
            fast.push_back(0xdeadbeefu);
            for (int round = 0; round < 3; ++round) {
                plain_refill(state.data());
                entry.refill(fast.data());
                for (std::size_t k = 0; k < state.size(); ++k) {
                    ASSERT_EQ(fast[k], state[k]) << "round " << round << " word " << k;
                }
                ASSERT_EQ(fast.back(), 0xdeadbeefu);
            }
        }
    }
}

TEST(random_engine, vector_tempering_gives_the_outputs_word_by_word)
{
    std::mt19937 g(7);
    std::vector<std::uint32_t> words(625);
    for (auto& v : words) {
        v = g();
    }
    // Runs shorter than a vector, one word either side of the vector widths,
    // a whole block and one past it.
    for (const auto& entry : words_entries()) {
        SCOPED_TRACE(entry.name);
        for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 623u, 624u, 625u}) {
            std::vector<std::uint32_t> out(n + 1, 0xdeadbeefu);
            entry.temper(words.data(), out.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i], osr::util::detail::temper(words[i])) << "n " << n << " at " << i;
            }
            EXPECT_EQ(out[n], 0xdeadbeefu) << n;
        }
    }
}

TEST(random_engine, copies_are_independent)
{
    random_engine a(7);
    random_engine b = a;
    b.discard(10);
    EXPECT_NE(a, b);
    random_engine c(7);
    EXPECT_EQ(a, c);
}

std::string words_then_index(std::string head, std::size_t count, const std::string& tail)
{
    for (std::size_t i = 0; i < count; ++i) {
        head += "1 ";
    }
    return head + tail;
}

TEST(random_engine, malformed_text_never_throws_and_keeps_the_rest_default)
{
    const random_engine fresh;
    struct text_case
    {
        const char* name;
        std::string text;
        std::size_t words_read; // words set from the text (value 1 unless noted)
        bool zeroed;            // the word after them became 0
        std::uint32_t index;
    };
    const text_case cases[] = {
        {"empty", "", 0, false, 624},
        {"blanks only", "  \n\t ", 0, false, 624},
        {"ends early", words_then_index("", 10, ""), 10, false, 624},
        {"bad token", words_then_index("", 3, "x 5 5"), 3, true, 624},
        {"sign is not a number", words_then_index("", 2, "-1"), 2, true, 624},
        // Above 2^32 - 1 cannot be a state word.
        {"word above 32 bits", words_then_index("", 1, "4294967296 7"), 1, true, 624},
        {"word far above 64 bits", "99999999999999999999999999", 0, true, 624},
        {"index kept", words_then_index("", 624, "17"), 624, false, 17},
        {"index above 624", words_then_index("", 624, "100000"), 624, false, 624},
        {"index overflows", words_then_index("", 624, "99999999999999999999999"), 624, false, 624},
        {"index missing", words_then_index("", 624, ""), 624, false, 624},
        {"index not a number", words_then_index("", 624, "abc"), 624, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        random_engine e(c.text);
        for (std::size_t i = 0; i < random_engine::state_size; ++i) {
            if (i < c.words_read) {
                ASSERT_EQ(e.words()[i], 1u) << i;
            } else if (i == c.words_read && c.zeroed) {
                ASSERT_EQ(e.words()[i], 0u) << i;
            } else {
                ASSERT_EQ(e.words()[i], fresh.words()[i]) << i;
            }
        }
        EXPECT_EQ(e.index(), c.index);
        for (int i = 0; i < 700; ++i) {
            e(); // always 32-bit by type; also must not read past the state
        }
    }
}

TEST(random_engine, read_index_zero_delivers_the_stored_words_without_regenerating)
{
    random_engine e(3);
    e.discard(624); // regenerated once, index 624
    std::string text(e);
    text.replace(text.rfind(' ') + 1, std::string::npos, "0");
    random_engine back(text);
    std::mt19937 ref;
    std::istringstream in(text);
    in >> ref;
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(back(), ref());
    }
}

TEST(random_engine, randomized_reseeds_in_place)
{
    random_engine e;
    random_engine& r = e.randomized();
    EXPECT_EQ(&r, &e);
    EXPECT_EQ(e.index(), 624u);
    // Two seeds from the device agree only by chance (1 in 2^32 per pair).
    std::uint32_t seeds[4] = {osr::util::random_seed(), osr::util::random_seed(),
                              osr::util::random_seed(), osr::util::random_seed()};
    EXPECT_FALSE(seeds[0] == seeds[1] && seeds[1] == seeds[2] && seeds[2] == seeds[3]);
}

// Small ranges use the classic divide-and-reject draw (not the standard
// library's current one), so these are exact values from seed 5489.
TEST(draws, uniform_int_exact_values_and_outputs_consumed)
{
    struct draw_case
    {
        std::uint64_t a, b, expected;
        int outputs;
    };
    const draw_case cases[] = {
        {0, 5, 4, 1},
        {10, 15, 14, 1},
        {0, 0, 0, 1}, // a one-value range still takes one output
        {0, 99, 81, 1},
        {0, 2147483648ull, 581869302, 2},     // first output rejected
        {0, 4294967295ull, 3499211612ull, 1}, // exactly the output range
        {0, 4294967296ull, 4161255391ull, 6}, // 64-bit path, rejections
        {0, 8589934591ull, 4876836598ull, 2}, // high part first
        {7, 7 + (1ull << 40) + 3, 898230034173ull, 2},
        {0, ~0ull, (3499211612ull << 32) + 581869302ull, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.a << ", " << c.b << "]");
        random_engine e;
        const random_engine before = e;
        EXPECT_EQ(osr::util::uniform_int(e, c.a, c.b), c.expected);
        EXPECT_EQ(outputs_taken(before, e), c.outputs);
    }
}

TEST(draws, uniform_int_stays_in_range_and_covers_it)
{
    random_engine e(99);
    int seen[7] = {};
    for (int i = 0; i < 20000; ++i) {
        const auto v = osr::util::uniform_int(e, 3, 9);
        ASSERT_GE(v, 3u);
        ASSERT_LE(v, 9u);
        ++seen[v - 3];
    }
    for (int count : seen) {
        EXPECT_GT(count, 2500); // about 2857 each
    }
    const std::uint64_t big = (1ull << 52) + 12345;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_LE(osr::util::uniform_int(e, 100, 100 + big), 100 + big);
    }
}

// Where the algorithms coincide, the standard library's distributions over
// std::mt19937 must give the same numbers, draw for draw.
TEST(draws, agree_with_the_standard_library_where_the_algorithms_coincide)
{
    for (std::uint32_t seed : {5489u, 1u, 2024u}) {
        random_engine e(seed);
        std::mt19937 ref(seed);
        std::uniform_int_distribution<std::uint64_t> full(
            0, std::numeric_limits<std::uint64_t>::max());
        std::uniform_int_distribution<std::uint64_t> word(5, 5 + 4294967295ull);
        std::uniform_real_distribution<float> rf(-2.5f, 7.0f);
        std::uniform_real_distribution<double> rd(-2.5, 7.0);
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(osr::util::uniform_int(e, 0, ~0ull), full(ref));
            ASSERT_EQ(osr::util::uniform_uint64(e), full(ref));
            ASSERT_EQ(osr::util::uniform_int(e, 5, 5 + 4294967295ull), word(ref));
            ASSERT_EQ(osr::util::unit_float(e), (std::generate_canonical<float, 24>(ref)));
            ASSERT_EQ(osr::util::unit_double(e), (std::generate_canonical<double, 53>(ref)));
            ASSERT_EQ(osr::util::uniform_float(e, -2.5f, 7.0f), rf(ref));
            ASSERT_EQ(osr::util::uniform_double(e, -2.5, 7.0), rd(ref));
        }
        ASSERT_EQ(e(), ref());
    }
}

// An engine whose next outputs are `values`: the untempered words at the
// front of the state and index 0. The last word is 1, so that no state here
// is one that yields only zeros (which reads as the default state).
random_engine next_outputs_are(std::initializer_list<std::uint32_t> values)
{
    auto untemper = [](std::uint32_t y) {
        y ^= y >> 18;
        std::uint32_t t = y;
        for (int i = 0; i < 4; ++i) {
            t = y ^ ((t << 15) & 0xefc60000u);
        }
        y = t;
        for (int i = 0; i < 6; ++i) {
            t = y ^ ((t << 7) & 0x9d2c5680u);
        }
        y = t;
        for (int i = 0; i < 4; ++i) {
            t = y ^ (t >> 11);
        }
        return t;
    };
    std::string text;
    std::size_t n = 0;
    for (std::uint32_t v : values) {
        text += std::to_string(untemper(v)) + " ";
        ++n;
    }
    for (; n < 623; ++n) {
        text += "0 ";
    }
    return random_engine(text + "1 0");
}

TEST(draws, unit_numbers_stay_below_one)
{
    random_engine probe = next_outputs_are({0xffffffffu, 12345u, 0u});
    ASSERT_EQ(probe(), 0xffffffffu);
    ASSERT_EQ(probe(), 12345u);
    ASSERT_EQ(probe(), 0u);

    // 2^32 - 1 rounds to 2^32 in single precision: replaced by the float below 1.
    random_engine top = next_outputs_are({0xffffffffu});
    EXPECT_EQ(osr::util::unit_float(top), std::nextafter(1.0f, 0.0f));
    random_engine zero = next_outputs_are({0u});
    EXPECT_EQ(osr::util::unit_float(zero), 0.0f);
    // (2^32 - 1) + (2^32 - 1) * 2^32 rounds to 2^64 in double precision.
    random_engine tops = next_outputs_are({0xffffffffu, 0xffffffffu});
    EXPECT_EQ(osr::util::unit_double(tops), std::nextafter(1.0, 0.0));
    // The first output is the low half.
    random_engine halves = next_outputs_are({0u, 1u});
    EXPECT_EQ(osr::util::unit_double(halves), 1.0 / 4294967296.0);

    random_engine e;
    for (int i = 0; i < 10000; ++i) {
        const float f = osr::util::unit_float(e);
        const double d = osr::util::unit_double(e);
        ASSERT_TRUE(f >= 0.0f && f < 1.0f);
        ASSERT_TRUE(d >= 0.0 && d < 1.0);
    }
}

} // namespace
