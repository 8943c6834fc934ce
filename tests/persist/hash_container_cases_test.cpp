#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/hash_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

TEST(map, iterates_in_the_order_of_the_trie)
{
    using M = map<u64, int, identity_hash>;
    // Slots of the lowest five bits: 32 -> 0, 3 -> 3 stay in the root; 1 and
    // 1025 share slot 1 at two levels and split at the third; 2 and 34 share
    // slot 2 and split at the second. A node lists its own entries first.
    M m;
    for (u64 k : {3, 1, 34, 32, 2, 1025}) {
        m = m.set(k, static_cast<int>(k));
    }
    std::vector<u64> order;
    for (const auto& [k, v] : m) {
        order.push_back(k);
    }
    EXPECT_EQ(order, (std::vector<u64>{32, 3, 1, 1025, 2, 34}));

    // Erasing 1025 leaves 1 alone below slot 1: it moves back into the root.
    order.clear();
    for (const auto& [k, v] : m.erase(1025)) {
        order.push_back(k);
    }
    EXPECT_EQ(order, (std::vector<u64>{32, 1, 3, 2, 34}));
    EXPECT_TRUE((m.erase(1025) == M{}.set(2, 2).set(32, 32).set(1, 1).set(34, 34).set(3, 3)));
}

TEST(map, full_hash_collisions_iterate_sorted_by_key)
{
    using M = map<u64, int, low_byte_hash>;
    const M a = M{}.set(0x305, 1).set(0x105, 2).set(0x205, 3).set(0x7, 4);
    const M b = M{}.set(0x7, 4).set(0x205, 3).set(0x305, 1).set(0x105, 2);
    std::vector<u64> order;
    for (const auto& [k, v] : a) {
        order.push_back(k);
    }
    EXPECT_EQ(order, (std::vector<u64>{0x7, 0x105, 0x205, 0x305}));
    EXPECT_EQ(entries(a), entries(b));
    EXPECT_EQ(a.at(0x205), 3);
    EXPECT_EQ(a.erase(0x205).erase(0x105).size(), 2u);
    EXPECT_EQ(entries(a.erase(0x205).erase(0x105)), (entries(M{}.set(0x7, 4).set(0x305, 1))));
}

TEST(map, lookups_of_missing_keys)
{
    const map<std::string, int> m = map<std::string, int>{}.set("a", 1);
    EXPECT_EQ(m["a"], 1);
    EXPECT_EQ(m["b"], 0);
    EXPECT_EQ(m.find("b"), nullptr);
    EXPECT_EQ(m.count("b"), 0u);
    try {
        (void)m.at("b");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "key not found");
    }
    EXPECT_EQ(m.update("b", [](int x) { return x + 5; })["b"], 5);
    EXPECT_EQ(m.update_if_exists("b", [](int x) { return x + 5; }).identity(), m.identity());
    EXPECT_EQ(m.erase("b").identity(), m.identity());
    EXPECT_EQ(m.set("a", 2).size(), 1u);
    EXPECT_TRUE((map<std::string, int>{}.erase("x").empty()));
}

TEST(map, equality_skips_shared_subtrees)
{
    auto comparisons = std::make_shared<int>(0);
    map<u64, counted, mixing_hash> a;
    for (u64 k = 0; k < 100000; ++k) {
        a = a.set(k, counted{static_cast<int>(k), comparisons});
    }
    const auto b = a.set(777, counted{-1, comparisons});
    const auto c = b.set(777, counted{777, comparisons});
    *comparisons = 0;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == c);
    EXPECT_LT(*comparisons, 200);
}

TEST(map, a_throwing_copy_leaves_the_old_value_intact)
{
    using M = map<u64, fragile, low_byte_hash>;
    M m;
    for (u64 k = 0; k < 600; ++k) {
        m = m.set(k, fragile(static_cast<int>(k % 50)));
    }
    const M before = m;
    fragile::armed = true;
    int thrown = 0;
    for (u64 k = 0; k < 600; k += 7) {
        try {
            (void)m.set(k + 1000, fragile(1));
        } catch (const std::runtime_error&) {
            ++thrown;
        }
        try {
            (void)m.erase(k);
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    fragile::armed = false;
    EXPECT_GT(thrown, 0);
    EXPECT_TRUE(m == before);
    EXPECT_EQ(m.size(), 600u);
}

struct record
{
    u64 id = 0;
    std::string name;
    bool operator==(const record&) const = default;
};

TEST(table, records_are_keyed_by_their_id)
{
    using T = table<record, table_key_fn, identity_hash>;
    static_assert(std::is_same_v<T::key_type, u64>);
    const T t = T{}.insert({1, "one"}).insert({2, "two"}).insert({1, "uno"});
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].name, "uno");
    EXPECT_EQ(t[3].name, "");
    EXPECT_EQ(t.count(2), 1u);
    EXPECT_THROW((void)t.at(3), std::out_of_range);

    // An absent key gives f a default record that already carries the key.
    const T u = t.update(5, [](record r) {
        r.name += "five";
        return r;
    });
    EXPECT_EQ(u.at(5), (record{5, "five"}));
    EXPECT_EQ(t.update_if_exists(5, [](record r) { return r; }).size(), 2u);

    // A result under another key replaces the record under the old one.
    const T moved = u.update(5, [](record r) {
        r.id = 6;
        return r;
    });
    EXPECT_EQ(moved.count(5), 0u);
    EXPECT_EQ(moved.at(6).name, "five");
    EXPECT_EQ(moved.erase(6).erase(1).size(), 1u);
}

TEST(table, composite_keys)
{
    using T = table<pick, pick_key, pick_hash>;
    const T t = T{}.insert({7, 0, 1}).insert({7, 1, 2}).insert({8, 0, 3}).insert({7, 0, 4});
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.at({7, 0}).track, 4);
    EXPECT_EQ(t.at({7, 1}).track, 2);
    EXPECT_EQ(t.find({9, 0}), nullptr);
    EXPECT_EQ(t.erase({7, 0}).size(), 2u);
    const T u = t.update({9, 9}, [](pick p) {
        p.region_id = 9;
        p.item_index = 9;
        return p;
    });
    EXPECT_EQ(u.size(), 4u);
    EXPECT_TRUE(u.erase({9, 9}) == t);
}

TEST(set, basic_operations)
{
    using S = set<u64, identity_hash>;
    const S s{5, 1, 33, 5};
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.count(33), 1u);
    EXPECT_NE(s.find(1), nullptr);
    EXPECT_EQ(s.find(2), nullptr);
    EXPECT_EQ(std::vector<u64>(s.begin(), s.end()), (std::vector<u64>{5, 1, 33}));
    EXPECT_TRUE(s.erase(5).insert(5) == s);
    EXPECT_FALSE(s.erase(5) == s);
    EXPECT_TRUE(s.erase(1).erase(33).erase(5).empty());
    const std::vector<u64> values{4, 8, 15, 16, 23, 42};
    EXPECT_EQ(S(values.begin(), values.end()).size(), 6u);
}

} // namespace
} // namespace osr::persist
