// Sets and tables built from a range at once against the same values
// inserted one at a time: the same nodes, the same order, the same later
// edits.

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/test_hashes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

struct record
{
    u64 id = 0;
    std::string name;
    bool operator==(const record&) const = default;
};

// A key without an order: colliding entries keep their insertion order.
struct plain_key
{
    u64 value = 0;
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
const build_case build_cases[] = {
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
using hashers = ::testing::Types<identity_hash, low_byte_hash, high_bits_hash, mixing_hash>;
TYPED_TEST_SUITE(built_at_once, hashers);

TYPED_TEST(built_at_once, matches_inserting_one_at_a_time)
{
    using S = set<u64, TypeParam>;
    using T = table<record, table_key_fn, TypeParam>;
    std::mt19937_64 g(7);
    for (const auto& c : build_cases) {
        SCOPED_TRACE(c.name);
        std::vector<u64> keys;
        std::vector<record> records;
        for (std::size_t i = 0; i < c.count; ++i) {
            const u64 k = c.dense ? i : g() % (c.count / 2 + 1);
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
        EXPECT_EQ(std::vector<u64>(at_once.begin(), at_once.end()),
                  std::vector<u64>(one_at_a_time.begin(), one_at_a_time.end()));
        // Later edits see an ordinary trie.
        if (c.count > 0) {
            expect_same_nodes(at_once.erase(keys[0]).insert(c.count * 3),
                              one_at_a_time.erase(keys[0]).insert(c.count * 3));
            expect_same_nodes(table_at_once.erase(keys.back()),
                              table_one_at_a_time.erase(keys.back()));
        }
    }
}

// `before` transformed by `change` against the table built from the changed
// records in `before`'s order.
template <class T, class F> void expect_transformed_as_built(const T& before, F change)
{
    std::vector<std::decay_t<decltype(*before.begin())>> changed;
    for (const auto& r : before) {
        changed.push_back(change(r));
    }
    const T after = before.transformed(change);
    expect_same_nodes(after, T(changed.begin(), changed.end()));
    EXPECT_EQ(decltype(changed)(after.begin(), after.end()), changed);
}

// A table's records changed in place of the old against the table built from
// the changed records in the table's order: the same nodes.
TYPED_TEST(built_at_once, transformed_matches_building_from_the_results)
{
    using T = table<record, table_key_fn, TypeParam>;
    std::mt19937_64 g(11);
    for (const auto& c : build_cases) {
        SCOPED_TRACE(c.name);
        std::vector<record> records;
        for (std::size_t i = 0; i < c.count; ++i) {
            records.push_back({c.dense ? i : g() % (c.count / 2 + 1), std::to_string(i)});
        }
        const T before(records.begin(), records.end());
        expect_transformed_as_built(before,
                                    [](const record& r) { return record{r.id, r.name + "!"}; });
        // The source is left as it was.
        expect_same_nodes(before, T(records.begin(), records.end()));
    }
}

TEST(built_at_once, transformed_with_unordered_collisions_keeps_their_order)
{
    using T = table<plain_record, table_key_fn, plain_key_hash>;
    std::vector<plain_record> records;
    for (int i = 0; i < 200; ++i) {
        records.push_back({plain_key{static_cast<u64>((i * 7) % 101)}, i});
    }
    expect_transformed_as_built(T(records.begin(), records.end()), [](const plain_record& r) {
        return plain_record{r.id, r.n + 1000};
    });
}

TEST(built_at_once, transformed_record_with_another_key_throws)
{
    using T = table<record>;
    const std::vector<record> records{{1, "a"}, {2, "b"}, {3, "c"}};
    const T before(records.begin(), records.end());
    EXPECT_THROW((void)before.transformed([](const record& r) {
        return r.id == 2 ? record{9, r.name} : r;
    }),
                 std::invalid_argument);
    EXPECT_EQ(before, T(records.begin(), records.end()));
}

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

template <class H> void expect_built_as_inserted(const std::vector<u64>& keys)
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
        expect_built_as_inserted<parity_hash>(c.keys);
        expect_built_as_inserted<paired_hash>(c.keys);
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
    expect_built_as_inserted<parity_hash>(keys);
}

TEST(built_at_once, unordered_collisions_keep_insertion_order)
{
    using T = table<plain_record, table_key_fn, plain_key_hash>;
    for (const int count : {2, 33, 200}) {
        std::vector<plain_record> records;
        for (int i = 0; i < count; ++i) {
            records.push_back({plain_key{static_cast<u64>((i * 7) % (count / 2 + 1))}, i});
        }
        T one_at_a_time;
        for (const auto& r : records) {
            one_at_a_time = one_at_a_time.insert(r);
        }
        const T at_once(records.begin(), records.end());
        expect_same_nodes(at_once, one_at_a_time);
        EXPECT_EQ(std::vector<plain_record>(at_once.begin(), at_once.end()),
                  std::vector<plain_record>(one_at_a_time.begin(), one_at_a_time.end()));
    }
}

} // namespace
} // namespace osr::persist
