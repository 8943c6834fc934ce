#include "osr/format/document.hpp"
#include "osr/format/version.hpp"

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
    for (const char* text : {"10", "10.0", "1.2.99999999999"}) {
        EXPECT_THROW(parse_version(text), std::out_of_range) << text;
    }
    for (const char* text : {"", "10..0", "a.b.c"}) {
        EXPECT_THROW(parse_version(text), std::invalid_argument) << text;
    }
    version v{3, 2, 1};
    EXPECT_ANY_THROW(v.load_minimal(0, "10.0"));
    EXPECT_EQ(v, (version{3, 2, 1})); // unchanged by a failure
}

TEST(version, latest_is_10_0_0_from_any_thread)
{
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
