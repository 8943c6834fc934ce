/*
 * Checks that bad JSON read through cereal's archives ends in an exception the caller can catch,
 * and that infinity survives a round trip. Each test loads a small record under the name "r". The
 * text is parsed when the input archive is built and types are checked when the value is loaded,
 * so a failure can come from either stage.
 */
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "osr/util/json.hpp"

namespace {

struct record
{
    double value = 0;
    template <class Archive>
    void serialize(Archive& ar)
    {
        ar(cereal::make_nvp("value", value));
    }
};

TEST(json, malformed_text_throws_instead_of_aborting)
{
    for (std::string text : {"{\"value\": ", "{\"value\": 1.0", "[1, 2", "not json", ""}) {
        std::istringstream in(text);
        // Building the archive belongs inside the checked block, because its constructor already
        // parses the text and may throw before any load.
        EXPECT_ANY_THROW({
            cereal::JSONInputArchive ar(in);
            record r;
            ar(cereal::make_nvp("r", r));
        }) << text;
    }
}

TEST(json, deep_nesting_is_an_error_not_a_stack_overflow)
{
    // Unterminated and well-formed: both must end without a crash, the first
    // as a parse error, the second as a type error at "r".
    const std::size_t depth = 1'000'000;
    for (bool closed : {false, true}) {
        std::string text = "{\"r\": " + std::string(depth, '[');
        if (closed)
            text += std::string(depth, ']') + "}";
        std::istringstream in(text);
        EXPECT_THROW(
            {
                cereal::JSONInputArchive ar(in);
                record r;
                ar(cereal::make_nvp("r", r));
            },
            cereal::Exception)
            << closed;
    }
}

TEST(json, wrong_type_throws)
{
    std::istringstream in(R"({"r": {"value": "text"}})");
    cereal::JSONInputArchive ar(in);
    record r;
    // The archive is built outside the check because this text is well-formed; only the load of a
    // string into a double may throw.
    EXPECT_THROW(ar(cereal::make_nvp("r", r)), cereal::Exception);
}

TEST(json, non_finite_numbers_round_trip_as_words)
{
    std::ostringstream out;
    {
        // The inner scope matters: the archive writes its closing brace in its destructor, so out
        // holds complete JSON only after the block ends.
        cereal::JSONOutputArchive ar(out);
        record r{std::numeric_limits<double>::infinity()};
        ar(cereal::make_nvp("r", r));
    }
    EXPECT_NE(out.str().find("Infinity"), std::string::npos);
    std::istringstream in(out.str());
    cereal::JSONInputArchive ar(in);
    record r;
    ar(cereal::make_nvp("r", r));
    EXPECT_EQ(r.value, std::numeric_limits<double>::infinity());
}

} // namespace
