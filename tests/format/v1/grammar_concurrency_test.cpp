/*
 * Eight threads wait at a latch, are released together into grammar(), and each stores the address
 * it was given and whether one line matched. The inner scope joins them all before the results are
 * read, so the checks need no lock.
 */
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/v1/regex_instances.hpp"
#include "osr/format/v1/grammar.hpp"

namespace {

using osr::format::v1::grammar;
using osr::format::v1::v1_grammar;

// The first calls race: one builds, the others wait for it, and all match
// with the same expressions afterwards.
TEST(grammar_concurrency, concurrent_first_calls_share_one_build)
{
    constexpr int threads = 8;
    std::latch start{threads};
    std::vector<const v1_grammar*> seen(threads);
    // Not a vector of bool: that packs neighbouring elements into one word, and threads writing
    // their own slots would race.
    std::vector<int> matched(threads);
    {
        std::vector<std::jthread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                const auto& g = grammar();
                seen[i] = &g;
                const std::string line =
                    std::to_string(i) + ", sections " + std::to_string(i + 1) + ";";
                boost::smatch m;
                matched[i] = boost::regex_match(line, m, g.sections_line) &&
                             m.str(1) == std::to_string(i + 1);
            });
        }
    }
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_TRUE(matched[i]) << i;
    }
}

} // namespace
