/*
 * Runs the demo's command-line parser on short argument lists and checks what it stores and how it
 * says to go on. An empty status means the line was accepted and the options are filled; 2 stands
 * for a refused line and 0 for help. Both tests go through one helper that adds the program name
 * and holds back printed text.
 */
#include "demo/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using osr::demo::options;

struct parsed
{
    std::optional<int> status;
    options o;
};

parsed parse(std::vector<const char*> args)
{
    // Argument 0 is the program's name by convention, so the parser's real input starts at index
    // 1.
    args.insert(args.begin(), "osr_demo");
    parsed p;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    p.status = osr::demo::parse_options(static_cast<int>(args.size()), args.data(), p.o);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return p;
}

TEST(demo_options, values_follow_a_space_or_an_equals_sign_and_double_dash_ends_options)
{
    struct accepted
    {
        std::vector<const char*> args;
        std::uint64_t versions;
        std::uint32_t seed;
        std::string out;
    };
    const std::vector<accepted> cases{
        {{}, 3, 1, "out"},
        {{"--versions", "2", "--seed", "9", "here"}, 2, 9, "here"},
        {{"--versions=2", "--seed=9", "here"}, 2, 9, "here"},
        {{"--versions=2", "--", "-odd"}, 2, 1, "-odd"},
        {{"--", "--versions=2"}, 3, 1, "--versions=2"},
        {{"a/b", "--seed=0"}, 3, 0, "a/b"},
    };
    for (const auto& c : cases) {
        const auto p = parse(c.args);
        EXPECT_EQ(p.status, std::nullopt) << c.out;
        EXPECT_EQ(p.o.versions, c.versions) << c.out;
        EXPECT_EQ(p.o.seed, c.seed) << c.out;
        EXPECT_EQ(p.o.out, c.out);
    }
}

TEST(demo_options, bad_command_lines_stop_with_status_two_and_help_with_zero)
{
    // One path is the limit even after a double dash, and a missing value is a separate case from
    // an empty one: --versions and --versions= are both listed.
    const std::vector<std::vector<const char*>> refused{
        {"--versions=0"}, {"--versions=1000"}, {"--versions="}, {"--versions"}, {"--seed=-1"},
        {"--seed", "x"},  {"--other=1"},       {"-x"},          {"a", "b"},     {"--", "a", "b"},
    };
    for (const auto& args : refused)
        EXPECT_EQ(parse(args).status, 2) << args.front();
    EXPECT_EQ(parse({"--help"}).status, 0);
    EXPECT_EQ(parse({"-h"}).status, 0);
    EXPECT_EQ(parse({"--", "-h"}).status, std::nullopt);
}

} // namespace
