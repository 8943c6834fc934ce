#include "osr/persist/algorithm.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/test_hashes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <ranges>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

template <class M> std::vector<std::pair<u64, int>> entries(const M& m)
{
    return {m.begin(), m.end()};
}

template <class M> void expect_same(const M& m, const std::unordered_map<u64, int>& model)
{
    ASSERT_EQ(m.size(), model.size());
    ASSERT_EQ(m.empty(), model.empty());
    std::size_t seen = 0;
    for (const auto& [k, v] : m) {
        auto it = model.find(k);
        ASSERT_NE(it, model.end()) << "unexpected key " << k;
        ASSERT_EQ(it->second, v) << "key " << k;
        ++seen;
    }
    ASSERT_EQ(seen, model.size());
    for (const auto& [k, v] : model) {
        ASSERT_EQ(m.count(k), 1u);
        ASSERT_NE(m.find(k), nullptr);
        ASSERT_EQ(*m.find(k), v);
    }
}

template <class H> class map_test : public ::testing::Test
{
};
using hashers = ::testing::Types<identity_hash, low_byte_hash, high_bits_hash, mixing_hash>;
TYPED_TEST_SUITE(map_test, hashers);

TYPED_TEST(map_test, random_operations_match_std_unordered_map)
{
    using M = map<u64, int, TypeParam>;
    struct operation
    {
        const char* name;
        int weight;
        std::function<void(M&, std::unordered_map<u64, int>&, u64 key, int value)> apply;
    };
    const std::vector<operation> ops = {
        {"set", 5,
         [](M& m, auto& model, u64 k, int v) {
             m = m.set(k, v);
             model[k] = v;
         }},
        {"insert", 2,
         [](M& m, auto& model, u64 k, int v) {
             m = m.insert({k, v});
             model[k] = v;
         }},
        {"erase", 4,
         [](M& m, auto& model, u64 k, int) {
             m = m.erase(k);
             model.erase(k);
         }},
        {"update", 2,
         [](M& m, auto& model, u64 k, int) {
             m = m.update(k, [](int x) { return x + 7; });
             model[k] += 7;
         }},
        {"update_if_exists", 1,
         [](M& m, auto& model, u64 k, int) {
             m = m.update_if_exists(k, [](int x) { return x - 3; });
             if (auto it = model.find(k); it != model.end()) {
                 it->second -= 3;
             }
         }},
    };
    std::vector<double> weights;
    for (const auto& op : ops) {
        weights.push_back(op.weight);
    }
    for (u64 key_range : {40ull, 600ull, 5000ull}) {
        std::mt19937_64 g(key_range);
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        M m;
        std::unordered_map<u64, int> model;
        std::vector<std::pair<M, std::unordered_map<u64, int>>> versions;
        for (int step = 0; step < 3000; ++step) {
            const auto& op = ops[pick(g)];
            const u64 k = g() % key_range;
            op.apply(m, model, k, static_cast<int>(g() % 1000));
            SCOPED_TRACE(std::string(op.name) + " at step " + std::to_string(step));
            if (step % 50 == 0 || key_range == 40) {
                ASSERT_NO_FATAL_FAILURE(expect_same(m, model));
            }
            if (step % 300 == 0) {
                versions.emplace_back(m, model);
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(m, model));
        for (const auto& [old, old_model] : versions) {
            ASSERT_NO_FATAL_FAILURE(expect_same(old, old_model));
        }
    }
}

TYPED_TEST(map_test, iteration_order_depends_on_content_only)
{
    using M = map<u64, int, TypeParam>;
    std::mt19937_64 g(99);
    std::vector<u64> keys;
    for (int i = 0; i < 2000; ++i) {
        keys.push_back(g() % 100000);
    }
    std::vector<u64> extra(keys.begin(), keys.begin() + 500);
    for (auto& k : extra) {
        k += 100000; // inserted and erased again along the way
    }
    auto build = [&](std::vector<u64> order, unsigned seed, bool with_detours) {
        std::mt19937 shuffle(seed);
        std::shuffle(order.begin(), order.end(), shuffle);
        M m;
        std::size_t e = 0;
        for (u64 k : order) {
            m = m.set(k, static_cast<int>(k % 1000));
            if (with_detours && e < extra.size()) {
                m = m.set(extra[e], 0);
                if (e % 3 == 0) {
                    m = m.erase(extra[e / 2]);
                }
                ++e;
            }
        }
        if (with_detours) {
            for (u64 k : extra) {
                m = m.erase(k);
            }
        }
        return m;
    };
    const M a = build(keys, 1, false);
    const M b = build(keys, 2, true);
    const M c = build(keys, 3, true);
    EXPECT_EQ(entries(a), entries(b));
    EXPECT_EQ(entries(a), entries(c));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b == c);
}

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

// Values that count how often they are compared.
struct counted
{
    int value = 0;
    std::shared_ptr<int> comparisons;
    bool operator==(const counted& o) const
    {
        ++*comparisons;
        return value == o.value;
    }
};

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

struct fragile
{
    static inline bool armed = false;
    int value = 0;
    fragile() = default;
    fragile(int v) : value(v) {}
    fragile(const fragile& o) : value(o.value)
    {
        if (armed && o.value == 13) {
            throw std::runtime_error("copy failed");
        }
    }
    fragile& operator=(const fragile&) = default;
    bool operator==(const fragile&) const = default;
};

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

struct pick
{
    u64 region_id = 0;
    std::size_t item_index = 0;
    int track = 0;
    bool operator==(const pick&) const = default;
};
struct pick_key
{
    std::pair<u64, std::size_t> operator()(const pick& p) const
    {
        return {p.region_id, p.item_index};
    }
};
struct pick_hash
{
    std::size_t operator()(const std::pair<u64, std::size_t>& k) const
    {
        return k.first * 31 + k.second;
    }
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

// --- diff -------------------------------------------------------------

template <class M> struct changes
{
    std::map<u64, int> added, removed;
    std::map<u64, std::pair<int, int>> changed;
    bool operator==(const changes&) const = default;
};

template <class M> changes<M> reported(const M& a, const M& b)
{
    changes<M> c;
    diff(
        a, b, [&](const auto& e) { EXPECT_TRUE(c.added.emplace(e.first, e.second).second); },
        [&](const auto& e) { EXPECT_TRUE(c.removed.emplace(e.first, e.second).second); },
        [&](const auto& x, const auto& y) {
            EXPECT_EQ(x.first, y.first);
            EXPECT_TRUE(c.changed.emplace(x.first, std::pair{x.second, y.second}).second);
        });
    return c;
}

template <class M> changes<M> expected(const M& a, const M& b)
{
    changes<M> c;
    for (const auto& [k, v] : a) {
        if (!b.find(k)) {
            c.removed[k] = v;
        } else if (b.at(k) != v) {
            c.changed[k] = {v, b.at(k)};
        }
    }
    for (const auto& [k, v] : b) {
        if (!a.find(k)) {
            c.added[k] = v;
        }
    }
    return c;
}

TYPED_TEST(map_test, diff_reports_added_removed_and_changed_entries)
{
    using M = map<u64, int, TypeParam>;
    std::mt19937_64 g(7);
    M base;
    for (int i = 0; i < 400; ++i) {
        base = base.set(g() % 1000, static_cast<int>(g() % 5));
    }
    for (int round = 0; round < 60; ++round) {
        M next = base;
        const int edits = 1 + round % 12;
        for (int e = 0; e < edits; ++e) {
            const u64 k = g() % 1000;
            if (g() % 3 == 0) {
                next = next.erase(k);
            } else {
                next = next.set(k, static_cast<int>(g() % 5));
            }
        }
        ASSERT_EQ(reported(base, next), expected(base, next)) << "round " << round;
        ASSERT_EQ(reported(next, base), expected(next, base)) << "round " << round;
        base = next;
    }
    EXPECT_EQ(reported(M{}, base).added.size(), base.size());
    EXPECT_EQ(reported(base, M{}).removed.size(), base.size());
}

TEST(diff, visits_only_the_changed_path)
{
    auto comparisons = std::make_shared<int>(0);
    table<pick, pick_key, pick_hash> a;
    for (u64 k = 0; k < 20000; ++k) {
        a = a.insert({k, 0, static_cast<int>(k)});
    }
    const auto b = a.update({1234, 0}, [](pick p) {
        p.track = -1;
        return p;
    });
    int added = 0, removed = 0, changed = 0;
    diff(
        a, b, [&](const pick&) { ++added; }, [&](const pick&) { ++removed; },
        [&](const pick& x, const pick& y) {
            ++changed;
            EXPECT_EQ(x.track, 1234);
            EXPECT_EQ(y.track, -1);
        });
    EXPECT_EQ(added + removed, 0);
    EXPECT_EQ(changed, 1);

    // A diff of a large map with one changed entry compares about one
    // node's worth of values.
    map<u64, counted, mixing_hash> m;
    for (u64 k = 0; k < 20000; ++k) {
        m = m.set(k, counted{static_cast<int>(k), comparisons});
    }
    const auto n = m.set(99, counted{-1, comparisons}).erase(5);
    *comparisons = 0;
    int events = 0;
    diff(
        m, n, [&](const auto&) { ++events; }, [&](const auto&) { ++events; },
        [&](const auto&, const auto&) { ++events; });
    EXPECT_EQ(events, 2);
    EXPECT_LT(*comparisons, 100);
}

TEST(diff, sets_report_additions_and_removals)
{
    using S = set<u64, low_byte_hash>;
    const S a{1, 2, 3, 0x101, 0x201};
    const S b = a.erase(2).erase(0x101).insert(0x301).insert(4);
    std::vector<u64> added, removed;
    diff(
        a, b, [&](u64 v) { added.push_back(v); }, [&](u64 v) { removed.push_back(v); },
        [&](u64, u64) { ADD_FAILURE() << "a set has no changed entries"; });
    std::sort(added.begin(), added.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(added, (std::vector<u64>{4, 0x301}));
    EXPECT_EQ(removed, (std::vector<u64>{2, 0x101}));
}

} // namespace
} // namespace osr::persist
