// Sets and tables built at once from keys whose hashes share slots, and
// from nodes of few units, against the same keys inserted one at a time: a
// unit of its own for the hashes it is built with.

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/built_at_once.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace osr::persist {
namespace {

using namespace test_hashes;
using u64 = std::uint64_t;

// Hashes that agree on every slot but the last, by the key's low bit: a
// bulk build carries both down to the last level before they part.
struct parity_hash
{
    std::size_t operator()(u64 k) const { return static_cast<std::size_t>(k & 1) << 60; }
};
// Two keys per hash, the hashes spread over the first slot.
struct paired_hash
{
    std::size_t operator()(u64 k) const { return static_cast<std::size_t>(k / 2); }
};

struct keys_case
{
    const char* name;
    std::vector<u64> keys;
};

template <class H> void expect_keys_built_as_inserted(const std::vector<u64>& keys)
{
    set<u64, H> one_at_a_time;
    table<record, table_key_fn, H> table_one_at_a_time;
    std::vector<record> records;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        one_at_a_time = std::move(one_at_a_time).insert(keys[i]);
        records.push_back({keys[i], std::to_string(i)});
        table_one_at_a_time = std::move(table_one_at_a_time).insert(records.back());
    }
    expect_same_nodes(set<u64, H>(keys.begin(), keys.end()), one_at_a_time);
    expect_same_nodes(table<record, table_key_fn, H>(records.begin(), records.end()),
                      table_one_at_a_time);
}

// Slots whose units share a hash on either side of units that do not: a
// slot is one entry only when all of its units have one hash and one key,
// the last inserted of them kept.
TEST(built_at_once, equal_hashes_among_others_in_one_slot)
{
    const keys_case cases[] = {
        {"one_key_repeated", {5, 5, 5, 5}},
        {"same_hash_then_other", {0, 2, 4, 6, 8, 1}},
        {"other_then_same_hash", {1, 0, 2, 4, 6, 8}},
        {"other_between_same_hash", {0, 2, 1, 4, 6}},
        {"one_key_around_other", {4, 1, 4, 4}},
        {"two_of_each", {0, 1, 0, 1}},
        {"pairs_and_repeats", {0, 1, 2, 2, 3, 7, 6, 6, 40, 41, 41, 64, 65}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_keys_built_as_inserted<parity_hash>(c.keys);
        expect_keys_built_as_inserted<paired_hash>(c.keys);
    }
    // Long runs: more entries of one hash than a collision leaf holds, with
    // a key of the other hash at the start, in the middle and at the end.
    std::vector<u64> keys;
    for (u64 k = 0; k < 200; k += 2) {
        keys.push_back(k);
        if (k == 0 || k == 100 || k == 198) {
            keys.push_back(k + 1);
        }
    }
    expect_keys_built_as_inserted<parity_hash>(keys);
}

// A node of up to eight units whose slots all differ is built as entries
// at once; others go through the slot tables. Sub-nodes under slot 0 with
// seven to nine units, with and without two of them sharing a slot below.
TEST(built_at_once, few_units_of_a_node)
{
    const auto spread = [](std::size_t n, std::vector<u64> extra) {
        std::vector<u64> keys;
        for (u64 k = 0; k < n; ++k) {
            keys.push_back(k * 32); // slot 0, then slot k one level down
        }
        keys.insert(keys.end(), extra.begin(), extra.end());
        return keys;
    };
    const keys_case cases[] = {
        {"seven", spread(7, {})},
        {"eight", spread(8, {})},
        {"nine", spread(9, {})},
        {"eight_two_share_a_slot", spread(7, {32 * 32})},
        {"nine_two_share_a_slot", spread(8, {32 * 32})},
        {"eight_one_key_twice", spread(7, {0})},
        {"eight_beside_entries", spread(8, {1, 2, 3})},
        {"root_of_eight", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"root_of_eight_sharing", {0, 1, 2, 3, 4, 5, 6, 32}},
        {"root_of_one", {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_keys_built_as_inserted<identity_hash>(c.keys);
        expect_keys_built_as_inserted<paired_hash>(c.keys);
    }
}

} // namespace
} // namespace osr::persist
