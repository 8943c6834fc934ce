/*
 * Checks the persistent map against std::unordered_map and checks that its iteration order is
 * canonical, once for each hash function in the typed suite. The first test applies the same
 * random edits to a map and to a model, compares the two as it goes, and finally compares map
 * values saved along the way, so an edit that leaks into an older version shows up. The second
 * builds equal contents along different routes and compares the entries in iteration order. Random
 * engines have fixed seeds, so a failing step can be run again.
 */
#include "osr/persist/map.hpp"

#include "tests/persist/hash_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

// Compares in both directions: iteration finds no key the model lacks, the count catches entries
// listed twice, and lookups then reach every key of the model. The ASSERT macros only leave this
// function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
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

TYPED_TEST_SUITE(map_test, map_hashers);

TYPED_TEST(map_test, random_operations_match_std_unordered_map)
{
    using M = map<u64, int, TypeParam>;
    struct operation
    {
        const char* name;
        int weight;
        // Applies one edit to the map and its counterpart to the model; an operation with no use
        // for the value ignores it.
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
             // Inserting an existing key replaces its value, hence the plain assignment in the
             // model.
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
             // An absent key is updated from a value of 0, so it ends up as 7, just as operator[]
             // does in the model.
             m = m.update(k, [](int x) { return x + 7; });
             model[k] += 7;
         }},
        {"update_if_exists", 1,
         [](M& m, auto& model, u64 k, int) {
             // Here an absent key stays absent, so the model must not use operator[], which would
             // create it.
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
    // With 40 keys, edits keep hitting existing entries and every step is checked; the wider
    // ranges grow larger maps and are checked every 50 steps.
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
        // Saved at steps 0, 300 and so on up to 2700, these must still hold what they held then,
        // despite all later edits.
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
    // Shifted by 100000, these lie above every real key, so erasing them cannot remove one.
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
            // The value follows from the key, so a key drawn twice gets the same value in whatever
            // order it is set.
            m = m.set(k, static_cast<int>(k % 1000));
            if (with_detours && e < extra.size()) {
                m = m.set(extra[e], 0);
                if (e % 3 == 0) {
                    // Erases an earlier extra key midway, so that the map shrinks between
                    // insertions: at e = 9 it is extra[4].
                    m = m.erase(extra[e / 2]);
                }
                ++e;
            }
        }
        if (with_detours) {
            // Some of these are already gone; erasing an absent key must change nothing.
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

} // namespace
} // namespace osr::persist
