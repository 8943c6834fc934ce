/*
 * Checks that a map's transient builder, updates on moved-from maps and plain persistent updates
 * give the same contents in the same iteration order, with std::map as the model. Further tests
 * write to a builder after taking values from it, and make insertions throw halfway through a run.
 * The shared theme is ownership: a write may reuse nodes in place, yet values taken earlier must
 * keep their contents.
 */
#include "osr/persist/map.hpp"

#include "tests/persist/hash_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

using namespace test_hashes;

TYPED_TEST_SUITE(hash_transient_test, transient_hashers);

// A transient, moved-from values and plain updates agree with std::map, and
// all three iterate in exactly the same order.
TYPED_TEST(hash_transient_test, map_operations_match_std_map_in_the_same_order)
{
    using M = map<u64, int, TypeParam>;
    // With 50 keys the 4000 steps mostly hit keys seen before; with 3000 the map grows much larger
    // and absent keys are common.
    for (u64 key_range : {50ull, 3000ull}) {
        std::mt19937_64 g(key_range);
        std::map<u64, int> model;
        M plain;
        M moved;
        auto t = M{}.transient();
        std::vector<std::pair<M, std::map<u64, int>>> versions;
        for (int step = 0; step < 4000; ++step) {
            const u64 k = g() % key_range;
            const int v = static_cast<int>(g() % 1000);
            switch (g() % 6) {
            case 0:
            case 1:
                model[k] = v;
                plain = plain.set(k, v);
                moved = std::move(moved).set(k, v);
                t.set(k, v);
                break;
            case 2:
                // The model assigns, so insert has to overwrite an existing key, unlike
                // std::map::insert.
                model[k] = v;
                plain = plain.insert({k, v});
                moved = std::move(moved).insert({k, v});
                t.insert({k, v});
                break;
            case 3:
                model.erase(k);
                plain = plain.erase(k);
                moved = std::move(moved).erase(k);
                t.erase(k);
                break;
            case 4:
                // An absent key starts from 0 in the model and ends as 3, so update must create
                // the entry from a default value too.
                model[k] += 3;
                plain = plain.update(k, [](int x) { return x + 3; });
                moved = std::move(moved).update(k, [](int x) { return x + 3; });
                t.update(k, [](int x) { return x + 3; });
                break;
            default:
                // Uses find because model[k] would create the key that update_if_exists has to
                // leave absent.
                if (auto it = model.find(k); it != model.end()) {
                    it->second *= 2;
                }
                plain = plain.update_if_exists(k, [](int x) { return x * 2; });
                moved = std::move(moved).update_if_exists(k, [](int x) { return x * 2; });
                t.update_if_exists(k, [](int x) { return x * 2; });
            }
            if (step % 97 == 0) {
                // The builder stays in use after this call, so later steps write to a trie whose
                // nodes this value may share. The model is copied beside it for the check after
                // the loop.
                versions.emplace_back(t.persistent(), model);
            }
            if (step % 41 == 0) {
                SCOPED_TRACE("step " + std::to_string(step));
                // The trie iterates in hash order and std::map in key order, so a sorted copy is
                // compared with the model. The comparisons of moved and t with plain stay
                // unsorted, because there the order itself must match.
                auto sorted = entries(plain);
                std::sort(sorted.begin(), sorted.end());
                ASSERT_EQ(sorted, (std::vector<std::pair<u64, int>>(model.begin(), model.end())));
                ASSERT_EQ(entries(moved), entries(plain));
                ASSERT_EQ(entries(t.persistent()), entries(plain));
                ASSERT_EQ(t.size(), model.size());
                ASSERT_TRUE(moved == plain);
            }
        }
        for (const auto& [old, old_model] : versions) {
            auto sorted = entries(old);
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted,
                      (std::vector<std::pair<u64, int>>(old_model.begin(), old_model.end())));
        }
    }
}

// The hash keeps the low byte, so the 700 keys fall on 256 hashes, two or three keys to each, and
// the writes below land in collisions. Key 3 + 256 * 9 = 2307 shares its hash with 3, 259 and 515.
TEST(hash_transient, writes_after_persistent_never_reach_the_value)
{
    using M = map<u64, std::string, low_byte_hash>;
    M original;
    for (u64 k = 0; k < 700; ++k) {
        original = original.set(k, std::to_string(k));
    }
    auto t = original.transient();
    t.set(3, "three");
    const auto first = t.persistent();
    t.set(3, "drei");          // an entry in place
    t.set(3 + 256 * 9, "new"); // a node that grows
    t.erase(4);
    t.update(5, [](const std::string& s) { return s + s; });
    const auto second = t.persistent();
    t.set(5, "five");
    t.set(6 + 256 * 3, "another");

    EXPECT_EQ(original.at(3), "3");
    EXPECT_EQ(original.size(), 700u);
    EXPECT_EQ(first.at(3), "three");
    EXPECT_EQ(first.at(4), "4");
    EXPECT_EQ(first.size(), 700u);
    EXPECT_EQ(second.at(3), "drei");
    EXPECT_EQ(second.at(5), "55");
    EXPECT_EQ(second.count(4), 0u);
    EXPECT_EQ(second.count(6 + 256 * 3), 0u);
    // One key was added and one erased since first, so the size is 700 again; the later key 774
    // brings the builder to 701.
    EXPECT_EQ(second.size(), 700u);
    EXPECT_EQ(t.size(), 701u);
    EXPECT_EQ(*t.find(5), "five");

    // Moved-from values: the copy that still shares the nodes is untouched.
    const auto entries_of = [](const M& x) {
        return std::vector<std::pair<u64, std::string>>(x.begin(), x.end());
    };
    auto m = second;
    const auto before = entries_of(second);
    m = std::move(m).set(3, "x").erase(7).set(9999, "y");
    EXPECT_EQ(entries_of(second), before);
    EXPECT_EQ(m.at(3), "x");
}

TEST(hash_transient, a_throwing_copy_leaves_the_builder_whole)
{
    using M = map<u64, fragile, low_byte_hash>;
    auto t = M{}.transient();
    for (u64 k = 0; k < 600; ++k) {
        t.set(k, fragile(static_cast<int>(k % 50)));
    }
    const auto before = t.persistent();
    // Filled entry by entry instead of from before, so its nodes belong to it alone and the
    // insertions under test can work in place.
    auto unshared = M{}.transient();
    for (const auto& [k, v] : before) {
        unshared.set(k, v);
    }
    fragile::armed = true;
    int thrown = 0;
    for (u64 k = 0; k < 600; k += 7) {
        try {
            // Keys from 1000 up are all new, so a failed insertion must leave the size as it was.
            unshared.set(k + 1000, fragile(1));
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    // The flag is static and shared by all fragile values, so it is cleared before the checks and
    // any later test copy them.
    fragile::armed = false;
    EXPECT_GT(thrown, 0);
    const auto after = std::move(unshared).persistent();
    for (const auto& [k, v] : before) {
        ASSERT_NE(after.find(k), nullptr) << k;
        EXPECT_EQ(*after.find(k), v) << k;
    }
    // The loop makes 600 / 7 + 1 = 86 attempts, for k = 0 to 595, and each one that did not throw
    // added a key.
    EXPECT_EQ(after.size(), 600u + (600 / 7 + 1) - static_cast<std::size_t>(thrown));
}

} // namespace
} // namespace osr::persist
