// The storage address the service returns, split and kept out of the log.

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/account/project_upload.hpp"

namespace osr::model {
namespace {

// Takes the regular expression as the reference for 5000 generated addresses, then tries one too
// long for it.
TEST(storage_address, splits_as_the_pattern_would)
{
    // The pattern itself, on addresses short enough for std::regex's recursion.
    const std::regex pattern{"(https?:[/][/])([^:^/]*)(:\\d*)?(.*)?"};
    // Two valid schemes among near misses, so both outcomes occur; the match is case-sensitive.
    const std::vector<std::string> heads{"https://", "http://", "htp://",   "https:/",
                                         "HTTPS://", "",        "httpss://"};
    const std::string alphabet = "ab:/^?12.\n\r&= ";
    std::mt19937 gen{5};
    for (int k = 0; k < 5000; ++k) {
        std::string url = heads[gen() % heads.size()];
        const auto len = gen() % 12;
        for (unsigned j = 0; j < len; ++j)
            url += alphabet[gen() % alphabet.size()];
        std::smatch m;
        const bool matched = std::regex_match(url, m, pattern);
        const auto split = detail::split_storage_address(url);
        // Fatal, because split is dereferenced below when the pattern matched.
        ASSERT_EQ(split.has_value(), matched) << url;
        if (matched) {
            EXPECT_EQ(split->host, m[2].str()) << url;
            EXPECT_EQ(split->rest, m[4].str()) << url;
        }
    }
    const std::string long_url = "https://h.example/p?" + std::string(100000, 'x');
    const auto split = detail::split_storage_address(long_url);
    ASSERT_TRUE(split);
    // "/p?" and the 100000 characters after it.
    EXPECT_EQ(split->rest.size(), 100003u);
}

TEST(storage_address, query_is_left_out_of_the_logged_reply)
{
    // The cut runs from the first '?', plain or escaped in either case, to the string's closing
    // quote or the end of the text. It applies to string values whose key decodes to "url"; other
    // text stays byte for byte, even if it is not valid JSON or UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"payload": {"url": "https://h/p?secret", "id": 1}})",
         R"({"payload": {"url": "https://h/p", "id": 1}})"},
        {R"({"url" : "https:\/\/h\/p\u003fsecret"})", R"({"url" : "https:\/\/h\/p"})"},
        {R"({"url": "https://h/p\u003Fsecret?more"})", R"({"url": "https://h/p"})"},
        {R"({"\u0075rl": "a?secret"})", R"({"\u0075rl": "a"})"},
        {R"({"url": "no query", "other": "x?y"})", R"({"url": "no query", "other": "x?y"})"},
        {R"({"note": "url", "x": "a?b"})", R"({"note": "url", "x": "a?b"})"},
        {R"({"url": 5, "x": "a?b"})", R"({"url": 5, "x": "a?b"})"},
        {R"({"url": "a\"?secret"})", R"({"url": "a\""})"},
        {R"({"url": "a?unterminated)", R"({"url": "a)"},
        {"not json ? at all", "not json ? at all"},
        {"{\"url\": \"a\\u\xff\xfe\xfd\xfc?secret\"}", "{\"url\": \"a\\u\xff\xfe\xfd\xfc\"}"},
    };
    for (const auto& [body, logged] : cases)
        EXPECT_EQ(detail::without_storage_query(body), logged) << body;
}

} // namespace
} // namespace osr::model
