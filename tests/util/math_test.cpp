/*
 * Pins the results of the numeric helpers, the enum name lookup and the beat conversions, mostly
 * with tables of inputs and expected values. The tables concentrate on the edges: ties, overflow,
 * arguments outside a range, duplicate names and the order of floating-point operations.
 */
#include <array>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "osr/util/beats.hpp"
#include "osr/util/enum_meta.hpp"
#include "osr/util/math.hpp"

namespace {

// The last value has no entry in the table below, which gives the lookup a value it must refuse.
enum class colour { red, green, blue, unnamed };

} // namespace

// A specialisation has to sit outside the unnamed namespace and come before the first lookup that
// uses it.
template <> struct osr::util::enum_meta<colour>
{
    // The first match wins in both directions: "green" gives green although a later entry maps it
    // to red, and red gives "red", not "green".
    static constexpr std::array<std::pair<const char*, colour>, 4> items = {{
        {"red", colour::red},
        {"green", colour::green},
        {"blue", colour::blue},
        {"green", colour::red}, // later duplicates never win
    }};
};

namespace {

using namespace osr::util;

TEST(math, nearest_power_of_two_table)
{
    // Ties go down: 3 gives 2 and 6 gives 4. 3221225472 is halfway between 2^31 and 2^32, so it
    // gives 2^31; one more would round up to 2^32, which does not fit in 32 bits, and gives 0. An
    // input of 0 gives 1.
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 1},
        {1, 1},
        {2, 2},
        {3, 2},
        {5, 4},
        {6, 4},
        {7, 8},
        {12, 8},
        {13, 16},
        {1u << 31, 1u << 31},
        {3221225472u, 2147483648u},
        {3221225473u, 0},
        {0xffffffffu, 0},
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(nearest_power_of_two(in), out) << in;
    }
}

TEST(math, is_power_of_two_table)
{
    for (unsigned v : {1u, 2u, 4u, 1024u, 1u << 31}) {
        EXPECT_TRUE(is_power_of_two(v)) << v;
    }
    for (unsigned v : {0u, 3u, 6u, 1023u, 0xffffffffu}) {
        EXPECT_FALSE(is_power_of_two(v)) << v;
    }
}

TEST(math, decibels)
{
    EXPECT_DOUBLE_EQ(to_db(1.0), 0.0);
    EXPECT_DOUBLE_EQ(to_db(10.0), 20.0);
    EXPECT_DOUBLE_EQ(from_db(-20.0), 0.1);
    EXPECT_NEAR(from_db(to_db(0.37)), 0.37, 1e-15);
    EXPECT_TRUE(std::isinf(to_db(0.0)));
}

TEST(math, scale_value_and_its_inverse)
{
    // The entries are spread evenly over x from 0 to 1, so 0.25 lies halfway between -30 and 0 and
    // gives -15. Outside that range x is clamped.
    const double table[] = {-30.0, 0.0, 30.0};
    const std::pair<double, double> forward[] = {{0.25, -15.0}, {1.5, 30.0}, {-1.0, -30.0},
                                                 {0.5, 0.0},    {1.0, 30.0}, {0.75, 15.0}};
    for (auto [x, y] : forward) {
        EXPECT_DOUBLE_EQ(scale_value(x, table, 3), y) << x;
    }
    // With a single entry there is no segment to interpolate, so any x gives that entry.
    const double one[] = {4.5};
    for (double x : {-1.0, 0.0, 0.3, 1.0, 2.0}) {
        EXPECT_EQ(scale_value(x, one, 1), 4.5) << x;
    }
    // The inverse clamps above the table but extends the first segment below it: -45 lies 15 under
    // -30, half a segment of width 0.5, which gives -0.25. Such a value does not map back, since
    // scale_value clamps it to -30.
    const std::pair<double, double> inverse[] = {{0.0, 0.5},     {30.0, 1.0},  {45.0, 1.0},
                                                 {-45.0, -0.25}, {-30.0, 0.0}, {15.0, 0.75}};
    for (auto [y, x] : inverse) {
        EXPECT_DOUBLE_EQ(scale_value_inv(y, table, 3), x) << y;
    }
}

TEST(enum_meta, names_both_ways_exact_and_case_sensitive)
{
    EXPECT_STREQ(enum_to_name(colour::green), "green");
    EXPECT_STREQ(enum_to_name(colour::red), "red");
    EXPECT_EQ(enum_from_name<colour>("blue"), colour::blue);
    EXPECT_EQ(enum_from_name<colour>("green"), colour::green);
    for (const char* text : {"Blue", "BLUE", "blu", "blue ", ""}) {
        EXPECT_FALSE(enum_from_name<colour>(text).has_value()) << text;
    }
    try {
        enum_to_name(colour::unnamed);
        // Reached only if the call above did not throw.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown enum value");
    }
    try {
        enum_from_name_or_throw<colour>("Red");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown enum name");
    }
    EXPECT_EQ(enum_from_name_or_throw<colour>("red"), colour::red);
}

TEST(beats, arithmetic_and_tempo_conversions)
{
    using osr::audio::beats_t;
    constexpr beats_t a{3.0};
    // Checked at compile time, so these operators must stay constexpr. Dividing beats by beats
    // gives a plain number.
    static_assert((a + beats_t{1.0}).count() == 4.0);
    static_assert(a * 2.0 == beats_t{6.0});
    static_assert(a / beats_t{1.5} == 2.0);
    static_assert(beats_t{1.0} < a);
    EXPECT_DOUBLE_EQ(osr::audio::beats_to_seconds(beats_t{8.0}, 120.0).count(), 4.0);
    EXPECT_DOUBLE_EQ(osr::audio::seconds_to_beats(osr::audio::seconds_t{4.0}, 120.0).count(), 8.0);
    // beats × 60 / bpm, in that order: differs in the last bit from beats / bpm × 60 here.
    const double beats = 3.0, bpm = 117.0;
    // Makes sure the chosen numbers tell the two orders apart; otherwise the exact comparison
    // below would prove nothing.
    ASSERT_NE(beats * 60.0 / bpm, beats / bpm * 60.0);
    EXPECT_EQ(osr::audio::beats_to_seconds(beats_t{beats}, bpm).count(), beats * 60.0 / bpm);
}

} // namespace
