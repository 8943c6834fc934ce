#pragma once

// What the tests of sets and tables built at once share: the records, a key
// without an order, a node-by-node comparison, the sizes built and the
// comparison with inserting one at a time.

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"
#include "tests/persist/test_hashes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace osr::persist::test_hashes {

struct record
{
    std::uint64_t id = 0;
    std::string name;
    bool operator==(const record&) const = default;
};

// A key without an order: colliding entries keep their insertion order.
struct plain_key
{
    std::uint64_t value = 0;
    bool operator==(const plain_key&) const = default;
};
struct plain_key_hash
{
    std::size_t operator()(const plain_key& k) const { return k.value & 0x3; }
};
struct plain_record
{
    plain_key id;
    int n = 0;
    bool operator==(const plain_record&) const = default;
};

// Node by node: the same maps, the same entries in the same places.
template <class C> void expect_same_nodes(const C& a, const C& b)
{
    using impl = typename C::detail_impl;
    struct walk
    {
        static void same(const detail::champ_node* x, const detail::champ_node* y)
        {
            ASSERT_EQ(x == nullptr, y == nullptr);
            if (x == nullptr) {
                return;
            }
            ASSERT_EQ(x->datamap, y->datamap);
            ASSERT_EQ(x->nodemap, y->nodemap);
            ASSERT_EQ(x->collision, y->collision);
            // The counts a node keeps are those of its maps.
            for (const auto* n : {x, y}) {
                ASSERT_EQ(impl::value_count(n),
                          n->collision ? n->datamap : std::popcount(n->datamap));
                ASSERT_EQ(impl::child_count(n),
                          n->collision ? n->nodemap : std::popcount(n->nodemap));
            }
            const unsigned nv = impl::value_count(x);
            for (unsigned i = 0; i < nv; ++i) {
                ASSERT_TRUE(impl::values(x)[i] == impl::values(y)[i]);
            }
            const unsigned nc = impl::child_count(x);
            for (unsigned i = 0; i < nc; ++i) {
                same(impl::children(x)[i], impl::children(y)[i]);
            }
        }
    };
    walk::same(a.detail_root(), b.detail_root());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b);
}

struct build_case
{
    const char* name;
    std::size_t count;
    bool dense; // keys 0..count-1, else drawn with repeats
};

// Around a node's 32 slots and a collision leaf's 32 entries, one to three
// levels deep.
inline const build_case build_cases[] = {
    {"empty", 0, true},
    {"one", 1, true},
    {"width_less_one", 31, true},
    {"width", 32, true},
    {"width_plus_one", 33, true},
    {"two_levels_less_one", 1023, true},
    {"two_levels", 1024, true},
    {"two_levels_plus_one", 1025, true},
    {"three_levels", 32769, true},
    {"repeats_small", 40, false},
    {"repeats_large", 12000, false},
};

template <class H> class built_at_once : public ::testing::Test
{
};
using built_hashers = ::testing::Types<identity_hash, low_byte_hash, high_bits_hash, mixing_hash>;

// The suite's instances are named by the hash function's place in
// built_hashers, so files that each take some of the hash functions keep the
// names of the whole list.
template <int First> struct built_hasher_names
{
    template <class H> static std::string GetName(int i) { return std::to_string(First + i); }
};

// Sets and tables built at once against the same keys inserted one at a time.
template <class H> void expect_built_as_inserted()
{
    using S = set<std::uint64_t, H>;
    using T = table<record, table_key_fn, H>;
    std::mt19937_64 g(7);
    for (const auto& c : build_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> keys;
        std::vector<record> records;
        for (std::size_t i = 0; i < c.count; ++i) {
            const std::uint64_t k = c.dense ? i : g() % (c.count / 2 + 1);
            keys.push_back(k);
            records.push_back({k, std::to_string(i)});
        }
        S one_at_a_time;
        T table_one_at_a_time;
        for (std::size_t i = 0; i < c.count; ++i) {
            one_at_a_time = std::move(one_at_a_time).insert(keys[i]);
            table_one_at_a_time = std::move(table_one_at_a_time).insert(records[i]);
        }
        const S at_once(keys.begin(), keys.end());
        const T table_at_once(records.begin(), records.end());
        expect_same_nodes(at_once, one_at_a_time);
        expect_same_nodes(table_at_once, table_one_at_a_time);
        EXPECT_EQ(std::vector<std::uint64_t>(at_once.begin(), at_once.end()),
                  std::vector<std::uint64_t>(one_at_a_time.begin(), one_at_a_time.end()));
        // Later edits see an ordinary trie.
        if (c.count > 0) {
            expect_same_nodes(at_once.erase(keys[0]).insert(c.count * 3),
                              one_at_a_time.erase(keys[0]).insert(c.count * 3));
            expect_same_nodes(table_at_once.erase(keys.back()),
                              table_one_at_a_time.erase(keys.back()));
        }
    }
}

} // namespace osr::persist::test_hashes
