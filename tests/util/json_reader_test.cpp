/*
 * Feeds number texts to two JSON readers and checks them against strtod() and the limits of the
 * integer types. Each text becomes the value of a field "v": document_value() parses it with
 * parse_json() and loads the field through json_input, while archive_value() streams it into
 * json_input_archive. Refusals are checked too, several by their exact message, so a reworded
 * assertion in rapidjson fails tests here. The last tests take the archive across a read chunk's
 * border and through deep nesting.
 */
#include "osr/util/json_archive.hpp"
#include "osr/util/json_reader.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/number_texts.hpp"

namespace {

using osr::util::json_document;
using osr::util::json_input;
using osr::util::json_input_archive;

using osr::test::number_texts;
using osr::test::same_double;

// The value of {"v": text} read as T, through the document reader and
// through the small files' archive.
template <class T> T document_value(const std::string& text)
{
    json_document doc;
    osr::util::parse_json(R"({"v": )" + text + "}", doc);
    json_input in(doc);
    in.set_next_name("v");
    T v{};
    in.load(v);
    return v;
}

template <class T> T archive_value(const std::string& text)
{
    std::istringstream in(R"({"v": )" + text + "}");
    json_input_archive ar(in);
    T v{};
    ar(cereal::make_nvp("v", v));
    return v;
}

// Gives the message of the failure, or an empty string when the text reads, so comparing it with
// an expected message also fails if nothing was thrown.
std::string archive_error(const std::string& text)
{
    try {
        (void)archive_value<double>(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(json_reader, numbers_read_as_strtod_reads_them)
{
    for (const auto& text : number_texts()) {
        SCOPED_TRACE(text);
        const double expected = std::strtod(text.c_str(), nullptr);
        const double from_document = document_value<double>(text);
        const double from_archive = archive_value<double>(text);
        // Without a fraction or exponent, "-0" is read as the integer zero and loses its sign,
        // while strtod() gives -0.0; it is checked by hand and kept from the comparisons below.
        if (text == "-0") {
            EXPECT_TRUE(same_double(from_document, 0.0));
            EXPECT_TRUE(same_double(from_archive, 0.0));
            continue;
        }
        EXPECT_TRUE(same_double(from_document, expected)) << from_document << " " << expected;
        EXPECT_TRUE(same_double(from_archive, expected)) << from_archive << " " << expected;
        // The expected float is the double narrowed, so the text is rounded to double first and to
        // float second, which can differ from strtof().
        EXPECT_EQ(document_value<float>(text), static_cast<float>(expected));
        EXPECT_EQ(archive_value<float>(text), static_cast<float>(expected));
    }
}

TEST(json_reader, integers_stay_exact_in_integer_fields)
{
    // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through double
    // would give 9007199254740992.
    EXPECT_EQ(document_value<std::uint64_t>("9007199254740993"), 9007199254740993u);
    EXPECT_EQ(archive_value<std::uint64_t>("9007199254740993"), 9007199254740993u);
    EXPECT_EQ(document_value<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(document_value<std::int64_t>("-9223372036854775808"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(archive_value<std::int64_t>("9223372036854775807"),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(document_value<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(archive_value<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(document_value<std::int32_t>("-0"), 0);
    EXPECT_EQ(archive_value<std::int32_t>("-0"), 0);
    // As doubles they are rounded once, as strtod rounds them.
    EXPECT_EQ(document_value<double>("9007199254740993"), 9007199254740992.0);
}

TEST(json_reader, integer_fields_keep_their_range_checks)
{
    struct refused
    {
        const char* text;
        const char* what; // through a 32-bit signed field
    };
    // The first two are one past either end of the 32-bit range. The others fail by their form:
    // "1.0" and "1e2" have whole values, but a fraction or an exponent makes the number a double,
    // which an integer field does not take.
    const refused cases[] = {
        {"2147483648", "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {"-2147483649", "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {"1.0", "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {"0e99", "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {"1e2", "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
    };
    for (const auto& [text, what] : cases) {
        SCOPED_TRACE(text);
        try {
            (void)document_value<std::int32_t>(text);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), what);
        }
        try {
            (void)archive_value<std::int32_t>(text);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), what);
        }
    }
    EXPECT_THROW((void)archive_value<std::uint32_t>("-1"), cereal::RapidJSONException);
    EXPECT_THROW((void)archive_value<std::uint32_t>("4294967296"), cereal::RapidJSONException);
    // This is 2^64, one past the largest value, so the parser can keep it only as a double and the
    // field refuses it.
    EXPECT_THROW((void)document_value<std::uint64_t>("18446744073709551616"),
                 cereal::RapidJSONException);
    EXPECT_THROW((void)document_value<std::int64_t>("9223372036854775808"),
                 cereal::RapidJSONException);
}

TEST(json_reader, numbers_past_the_grammars_exponent_are_refused)
{
    // The text does not parse: the document reader says why, the archive
    // keeps cereal's failure of a text that is no object.
    json_document doc;
    try {
        osr::util::parse_json(std::string(R"({"v": 1e309})"), doc);
        ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
        // The byte counts from zero: six characters, the space included, stand before the number,
        // so byte 6 is its first digit.
        EXPECT_STREQ(e.what(),
                     "invalid document: Number too big to be stored in double. (at byte 6)");
    }
    EXPECT_EQ(archive_error("1e309"), "rapidjson internal assertion failure: IsObject()");
}

TEST(json_reader, nan_and_infinity_words)
{
    EXPECT_TRUE(std::isnan(document_value<double>("NaN")));
    EXPECT_TRUE(std::isnan(archive_value<double>("-NaN")));
    EXPECT_EQ(document_value<double>("Infinity"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(archive_value<double>("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(document_value<double>("-Inf"), -std::numeric_limits<double>::infinity());
}

TEST(json_reader, the_writers_shortest_forms_read_back_to_the_same_double)
{
    std::mt19937_64 bits(7);
    // Edge cases first: 5e-324 is the smallest subnormal and 2.2250738585072014e-308 the smallest
    // normal double. The loop then fills up to 20000 with random bit patterns, which spread over
    // the whole exponent range; the fixed seed gives the same values on each run.
    std::vector<double> values{0.1,  1.0 / 3.0, 5e-324, 2.2250738585072014e-308,
                               1e23, -0.0,      std::numeric_limits<double>::max()};
    while (values.size() < 20000) {
        const double d = std::bit_cast<double>(bits());
        if (std::isfinite(d)) {
            values.push_back(d);
        }
    }
    for (const double d : values) {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> w(text);
        // A low limit would cut small values such as 5e-324 down to 0.0, and they would not read
        // back.
        w.SetMaxDecimalPlaces(324); // as the document writer
        w.Double(d);
        const std::string s = text.GetString();
        // The document reader is held to the double itself, the archive to what strtod() makes of
        // the same text.
        ASSERT_TRUE(same_double(document_value<double>(s), d)) << s;
        ASSERT_TRUE(same_double(archive_value<double>(s), std::strtod(s.c_str(), nullptr))) << s;
    }
}

TEST(json_reader, a_number_across_a_read_chunk_reads_whole)
{
    // The stream is read in 64 KiB chunks; the number starts 8 bytes before
    // the second one.
    const std::string number = "0.30000000000000004";
    const std::string head = R"({"pad": ")";
    // The head has 9 bytes and the text between pad and number 8, so the pad is 65536 - 8 - 9 - 8
    // = 65511 bytes. The number then starts at 65528: its first 8 characters end one chunk and the
    // other 11 open the next.
    const std::string pad(65536 - 8 - head.size() - std::string(R"(", "v": )").size(), 'x');
    const std::string text = head + pad + R"(", "v": )" + number + "}";
    ASSERT_EQ(text.find(number), 65536u - 8);
    std::istringstream in(text);
    json_input_archive ar(in);
    double v = 0;
    ar(cereal::make_nvp("v", v));
    EXPECT_TRUE(same_double(v, 0.30000000000000004));
}

TEST(json_reader, the_archive_reads_deep_nesting_without_recursion)
{
    const std::size_t depth = 1'000'000;
    // A parser that recursed once per bracket would run out of stack here. The expected message is
    // about the value not being a number, which shows that the whole text was parsed and the field
    // found; a failed parse would report IsObject() instead, as for 1e309 above.
    EXPECT_EQ(archive_error(std::string(depth, '[') + std::string(depth, ']')),
              "rapidjson internal assertion failure: IsNumber()");
}

} // namespace
