// Tables and sets built at once from a contiguous range, in place, and from
// any other range, through a copy of its values: a unit of its own for the
// hash it is built with.

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/built_at_once.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace osr::persist {
namespace {

using namespace test_hashes;
using u64 = std::uint64_t;

// A contiguous range is built from in place, its values copied; any other
// range through a copy of its values. Both give the trie of the inserts and
// leave the source as it was.
TEST(built_at_once, ranges_in_place_and_through_a_copy)
{
    for (const auto& c : build_cases) {
        SCOPED_TRACE(c.name);
        std::vector<record> records;
        std::vector<u64> keys;
        for (std::size_t i = 0; i < c.count; ++i) {
            const u64 k = c.dense ? i : (i * 7919) % (c.count / 2 + 1);
            keys.push_back(k);
            records.push_back({k, "record " + std::to_string(i)});
        }
        const std::vector<record> before = records;
        const std::deque<record> spread(records.begin(), records.end());
        using T = table<record, table_key_fn, mixing_hash>;
        const T in_place(records.begin(), records.end());
        const T copied(spread.begin(), spread.end());
        T one_at_a_time;
        for (const auto& r : records) {
            one_at_a_time = std::move(one_at_a_time).insert(r);
        }
        expect_same_nodes(in_place, one_at_a_time);
        expect_same_nodes(copied, one_at_a_time);
        EXPECT_EQ(records, before);
        const std::deque<u64> spread_keys(keys.begin(), keys.end());
        using S = set<u64, mixing_hash>;
        expect_same_nodes(S(keys.data(), keys.data() + keys.size()),
                          S(spread_keys.begin(), spread_keys.end()));
    }
}

} // namespace
} // namespace osr::persist
