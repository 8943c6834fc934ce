#include "osr/format/v1/legacy_stand_in.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr::format;

TEST(legacy_stand_in, sections_line_detection)
{
    for (const char* text : {"0, sections 3;", "0, sections 3;\r\n1, x;", "-2,\tsections  12;\r",
                             "7, sections 1;\n"}) {
        std::istringstream in(text);
        EXPECT_TRUE(v1::looks_like_txt(in)) << text;
        EXPECT_EQ(in.tellg(), 0);
        EXPECT_TRUE(in.good());
    }
    for (const char* text : {"", "{\"version\": \"10.0.0\"}", "0, sections 3; ", "0,sections 3;",
                             " 0, sections 3;", "0, sections -3;", "0, Sections 3;",
                             "\xef\xbb\xbf"
                             "0, sections 3;",
                             "x\n0, sections 3;"}) {
        std::istringstream in(text);
        EXPECT_FALSE(v1::looks_like_txt(in)) << text;
    }
}

TEST(legacy_stand_in, seed_of_the_bytes_from_the_position)
{
    auto seed = [](const std::string& text, std::streamoff skip = 0) {
        std::istringstream in(text);
        in.seekg(skip);
        const auto s = get_seed_for_stream(in);
        EXPECT_EQ(in.tellg(), skip);
        EXPECT_TRUE(in.good());
        return s;
    };
    EXPECT_EQ(seed(""), 0xe6546b64u);
    EXPECT_EQ(seed("abc"), 0x67e4c5425c5720d5u);
    EXPECT_EQ(seed("abcdefgh"), 0xd19ec9a01e2d0fa6u);
    EXPECT_EQ(seed("xyzabc", 3), seed("abc"));

    std::istringstream failed("abc");
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(get_seed_for_stream(failed), 0u);
    EXPECT_TRUE(failed.fail());
}

} // namespace
