// Inputs a hostile or corrupt document can hand the utilities, each with the
// clear result it must get.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "osr/util/math.hpp"
#include "osr/util/random.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using osr::util::random_engine;

// 624 state words from `word(i)`, then the index.
template <class Word> std::string state_text(Word word, const char* index)
{
    std::string text;
    for (std::size_t i = 0; i < random_engine::state_size; ++i)
        text += std::to_string(word(i)) + " ";
    return text + index;
}

TEST(hostile_inputs, generator_texts_that_would_yield_zero_for_ever_read_as_default)
{
    const random_engine fresh;
    struct text_case
    {
        const char* name;
        std::string text;
        bool reads_as_default;
    };
    const text_case cases[] = {
        {"all zeros", state_text([](std::size_t) { return 0u; }, "624"), true},
        {"all zeros, index 0", state_text([](std::size_t) { return 0u; }, "0"), true},
        {"all zeros, no index", state_text([](std::size_t) { return 0u; }, ""), true},
        // The twist never reads the low 31 bits of the first word.
        {"low bits of the first word only",
         state_text([](std::size_t i) { return i == 0 ? 0x7fffffffu : 0u; }, "624"), true},
        {"top bit of the first word",
         state_text([](std::size_t i) { return i == 0 ? 0x80000000u : 0u; }, "624"), false},
        {"one bit of the last word",
         state_text([](std::size_t i) { return i == 623 ? 1u : 0u; }, "624"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osr::test::log_capture log;
        random_engine e(c.text);
        EXPECT_EQ(e == fresh, c.reads_as_default);
        EXPECT_EQ(log.contains("warning random engine state of zeros"), c.reads_as_default);
        // Either way the engine does not get stuck on one value.
        bool varies = false;
        const auto first = e();
        for (int i = 0; i < 2000 && !varies; ++i)
            varies = e() != first;
        EXPECT_TRUE(varies);
    }
}

TEST(hostile_inputs, scale_value_of_non_numbers_stays_on_the_table)
{
    const double table[] = {-30.0, 0.0, 30.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        {nan, -30.0}, {-nan, -30.0}, {inf, 30.0}, {-inf, -30.0}};
    for (auto [x, y] : cases)
        EXPECT_EQ(osr::util::scale_value(x, table, 3), y) << x;
}

} // namespace
