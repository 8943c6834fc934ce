/*
 * Checks what diff reports between two versions of a map, table or set, and how little work it
 * does to find it. Random edits are compared with a plain key-by-key comparison of both maps, in
 * both directions. The other tests count element comparisons between two large maps that share
 * most of their structure, and look at a set whose members agree in their low byte.
 */
#include "osr/persist/algorithm.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/hash_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

TYPED_TEST_SUITE(map_test, map_hashers);

// Ordered maps make two results comparable whatever order diff reports its entries in.
template <class M> struct changes
{
    std::map<u64, int> added, removed;
    std::map<u64, std::pair<int, int>> changed;
    bool operator==(const changes&) const = default;
};

// Collects the callbacks of diff. A failed emplace means that a key was reported twice in the same
// category, which the maps alone would hide.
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

// Works out the answer from lookups alone, without using diff. An entry whose value is equal on
// both sides belongs to no category.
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
        // With only five possible values, later edits often write the value already there, which
        // must not count as a change.
        base = base.set(g() % 1000, static_cast<int>(g() % 5));
    }
    for (int round = 0; round < 60; ++round) {
        M next = base;
        // Runs from 1 to 12 edits and starts over: round 11 makes 12, round 12 makes 1 again.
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
        // Swapping the arguments must swap added with removed and the two values of each change.
        ASSERT_EQ(reported(next, base), expected(next, base)) << "round " << round;
        base = next;
    }
    // Against an empty map, every entry is an addition or, the other way round, a removal.
    EXPECT_EQ(reported(M{}, base).added.size(), base.size());
    EXPECT_EQ(reported(base, M{}).removed.size(), base.size());
}

TEST(diff, visits_only_the_changed_path)
{
    // Every counted value below points to this one counter, which is reset after the maps are
    // built so that only the work of diff is measured.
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
    // Two events are expected: key 99 changed and key 5 removed.
    const auto n = m.set(99, counted{-1, comparisons}).erase(5);
    *comparisons = 0;
    int events = 0;
    diff(
        m, n, [&](const auto&) { ++events; }, [&](const auto&) { ++events; },
        [&](const auto&, const auto&) { ++events; });
    EXPECT_EQ(events, 2);
    // Visiting all the shared entries would take close to 20000 comparisons.
    EXPECT_LT(*comparisons, 100);
}

TEST(diff, sets_report_additions_and_removals)
{
    using S = set<u64, low_byte_hash>;
    // 1, 0x101, 0x201 and 0x301 have the same low byte, so the edits add and remove members that
    // differ only in higher bits.
    const S a{1, 2, 3, 0x101, 0x201};
    const S b = a.erase(2).erase(0x101).insert(0x301).insert(4);
    std::vector<u64> added, removed;
    diff(
        a, b, [&](u64 v) { added.push_back(v); }, [&](u64 v) { removed.push_back(v); },
        [&](u64, u64) { ADD_FAILURE() << "a set has no changed entries"; });
    // The order of the reports is not part of this check, so both lists are sorted first.
    std::sort(added.begin(), added.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(added, (std::vector<u64>{4, 0x301}));
    EXPECT_EQ(removed, (std::vector<u64>{2, 0x101}));
}

} // namespace
} // namespace osr::persist
