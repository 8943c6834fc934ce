/*
 * Pins down how a version text becomes three numbers: which loose spellings are accepted, which
 * exception each bad text raises, and that overlong text is refused early. The same rules are then
 * checked through a whole document, where the exact error message matters. A last test asks for
 * the latest version from several threads at once.
 */
#include "osr/format/document.hpp"
#include "osr/format/version.hpp"

#include "support.hpp"
#include "tests/support/alloc_scope.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using osr::format::parse_version;
using osr::format::version;

TEST(version, texts_that_parse)
{
    const std::pair<const char*, version> cases[] = {
        {"10.0.0", {10, 0, 0}},   {"10.4.2", {10, 4, 2}}, {"10.0.0.5", {10, 0, 0}},
        {"10rc.0.0", {10, 0, 0}}, {"-1.0.0", {-1, 0, 0}}, {" 7.2.1", {7, 2, 1}},
    };
    for (const auto& [text, v] : cases) {
        EXPECT_EQ(parse_version(text), v) << text;
    }
    EXPECT_EQ(osr::format::to_string(version{10, 0, 0}), "10.0.0");
    EXPECT_EQ(osr::format::to_string(version{-1, 2, 3}), "-1.2.3");
}

TEST(version, texts_that_fail)
{
    // Fewer than three pieces and a number too big for an int raise the same exception type.
    for (const char* text : {"10", "10.0", "1.2.99999999999"}) {
        EXPECT_THROW(parse_version(text), std::out_of_range) << text;
    }
    // Here a piece has no number to read; "10..0" does have three pieces, but the middle one is
    // empty.
    for (const char* text : {"", "10..0", "a.b.c"}) {
        EXPECT_THROW(parse_version(text), std::invalid_argument) << text;
    }
    // The start value differs from "10.0" in its first two numbers, so a half-finished load would
    // show.
    version v{3, 2, 1};
    EXPECT_ANY_THROW(v.load_minimal(0, "10.0"));
    EXPECT_EQ(v, (version{3, 2, 1})); // unchanged by a failure
}

TEST(version, texts_longer_than_32_bytes_are_refused_before_splitting)
{
    // 7 + 25 characters make exactly 32, the longest text allowed. The 25 nines would overflow an
    // int, but they are in the ignored fourth piece.
    const std::string longest = "10.0.0." + std::string(25, '9');
    ASSERT_EQ(longest.size(), osr::format::max_version_text_size);
    EXPECT_EQ(parse_version(longest), (version{10, 0, 0}));
    EXPECT_EQ(osr::test::error_of([&] { (void)parse_version(longest + "9"); }),
              "invalid version text: longer than 32 bytes");
    EXPECT_THROW(parse_version(longest + "9"), std::out_of_range);

    // 20 million dots would be 20 million pieces: only the error allocates.
    const std::string dots(20'000'000, '.');
    std::size_t allocations = 0;
    {
        osr::test::alloc_counter counter;
        try {
            (void)parse_version(dots);
        } catch (const std::out_of_range&) {
        }
        // Read while the counter is still alive, and before any expectation can allocate.
        allocations = counter.allocations();
    }
    EXPECT_LT(allocations, 8u);
    // And as a document.
    EXPECT_EQ(osr::test::error_of(
                  [&] { (void)osr::test::read_record(R"({"version": ")" + dots + R"("})"); }),
              "invalid version text: longer than 32 bytes");
}

// Any JSON value can stand where the version's text belongs; the message
// says what stood there.
TEST(version, a_version_that_is_no_text_says_what_it_is)
{
    const std::pair<const char*, const char*> cases[] = {
        {"10", "the number 10"},
        {"10.5", "the number 10.5"},
        {"-3", "the number -3"},
        {"true", "true"},
        {"null", "null"},
        {"[10, 0, 0]", "an array"},
        {"{\"major\": 10}", "an object"},
    };
    for (const auto& [value, what] : cases) {
        EXPECT_EQ(
            osr::test::error_of([&] {
                (void)osr::test::read_record(std::string{R"({"version": )"} + value + "}");
            }),
            std::string{
                R"(invalid document version: "version" must be a text such as "10.0.0", not )"} +
                what)
            << value;
    }
}

TEST(version, latest_is_10_0_0_from_any_thread)
{
    // std::launch::async gives each call its own thread, so the calls can overlap.
    std::vector<std::future<version>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(
            std::async(std::launch::async, [] { return osr::model::latest_document_version(); }));
    }
    for (auto& c : calls) {
        EXPECT_EQ(c.get(), (version{10, 0, 0}));
    }
}

} // namespace
