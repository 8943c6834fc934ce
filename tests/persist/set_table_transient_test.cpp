/*
 * Feeds one random sequence of inserts, erases and updates to a persistent set and table and to
 * their transient builders, then compares the results. The persistent values are reassigned at
 * each step while the builders change in place, so each operation must be issued to both sides in
 * the same order. The whole test repeats for each hasher in the suite's list.
 */
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/hash_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

TYPED_TEST_SUITE(hash_transient_test, transient_hashers);

TYPED_TEST(hash_transient_test, sets_and_tables_build_the_same_tries)
{
    struct record
    {
        u64 id = 0;
        std::string name;
        bool operator==(const record&) const = default;
    };
    using S = set<u64, TypeParam>;
    using T = table<record, table_key_fn, TypeParam>;
    std::mt19937_64 g(5);
    std::vector<u64> keys;
    for (int i = 0; i < 1500; ++i) {
        keys.push_back(g() % 4000);
    }
    S plain_set;
    auto set_builder = S{}.transient();
    T plain_table;
    auto table_builder = T{}.transient();
    for (u64 k : keys) {
        plain_set = plain_set.insert(k);
        set_builder.insert(k);
        plain_table = plain_table.insert({k, std::to_string(k)});
        table_builder.insert({k, std::to_string(k)});
        // For k = 35 this erases 17, and the next branch updates 36. For k = 0 it erases the key
        // just inserted, as 0 / 2 is 0.
        if (k % 5 == 0) {
            plain_set = plain_set.erase(k / 2);
            set_builder.erase(k / 2);
            plain_table = plain_table.erase(k / 2);
            table_builder.erase(k / 2);
        }
        if (k % 7 == 0) {
            plain_table = plain_table.update(k + 1, [](record r) {
                r.name += "!";
                return r;
            });
            table_builder.update(k + 1, [](record r) {
                r.name += "!";
                return r;
            });
        }
    }
    const auto built_set = std::move(set_builder).persistent();
    const auto built_table = std::move(table_builder).persistent();
    // Comparing vectors also checks iteration order, which the equality checks below do not spell
    // out.
    EXPECT_EQ(std::vector<u64>(built_set.begin(), built_set.end()),
              std::vector<u64>(plain_set.begin(), plain_set.end()));
    EXPECT_EQ(std::vector<record>(built_table.begin(), built_table.end()),
              std::vector<record>(plain_table.begin(), plain_table.end()));
    EXPECT_TRUE(built_set == plain_set);
    EXPECT_TRUE(built_table == plain_table);
    // Duplicate keys count once, whichever end the range is read from.
    EXPECT_EQ(S(keys.begin(), keys.end()).size(), S(keys.rbegin(), keys.rend()).size());
}

} // namespace
} // namespace osr::persist
