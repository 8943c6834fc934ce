#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"
#include "osr/persist/vector.hpp"

#include "tests/persist/test_hashes.hpp"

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

template <class V> std::vector<typename V::value_type> elements(const V& v)
{
    return {v.begin(), v.end()};
}

TEST(sequence_transient, builds_what_push_back_builds)
{
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1000u, 1025u, 5000u}) {
        SCOPED_TRACE(n);
        std::vector<std::string> model;
        flex_vector<std::string> pushed;
        auto t = flex_vector<std::string>{}.transient();
        for (std::size_t i = 0; i < n; ++i) {
            model.push_back("element " + std::to_string(i));
            pushed = pushed.push_back(model.back());
            t.push_back(model.back());
        }
        EXPECT_EQ(t.size(), n);
        const auto built = t.persistent();
        EXPECT_TRUE(built == pushed);
        EXPECT_EQ(elements(built), model);
        EXPECT_EQ(elements(vector<std::string>(model.begin(), model.end())), model);
    }
}

TEST(sequence_transient, writes_after_persistent_never_reach_the_value)
{
    std::vector<int> model;
    for (int i = 0; i < 3000; ++i) {
        model.push_back(i);
    }
    const flex_vector<int> original(model.begin(), model.end());
    auto t = original.transient();
    t.set(5, -5);
    t.push_back(3000);
    const auto first = t.persistent();
    const auto first_copy = elements(first);
    // Every kind of write, at the front, in the tree and in the tail.
    t.set(5, -6);
    t.set(2000, -7);
    t.update(2999, [](int x) { return x * 2; });
    t.push_back(3001);
    const auto second = t.persistent();
    const auto second_copy = elements(second);
    t.take(2500);
    t.drop(7);
    t.set(0, 42);
    t.push_back(99);

    EXPECT_EQ(elements(original), model);
    EXPECT_EQ(elements(first), first_copy);
    EXPECT_EQ(elements(second), second_copy);
    EXPECT_EQ(first[5], -5);
    EXPECT_EQ(second[5], -6);
    EXPECT_EQ(second[2000], -7);
    EXPECT_EQ(t.size(), 2494u);
    EXPECT_EQ(t[0], 42);
    EXPECT_EQ(t[1], 8);
    EXPECT_EQ(t.back(), 99);
}

// Bulk appends of runs of every length onto every kind of tail (none, part
// full, full, shared with a copy) and onto relaxed trees, of trivial and of
// non-trivial elements, agree with push_back; the chunks cover the elements
// in order.
template <class T> void check_bulk_appends(T (*make)(int))
{
    const std::vector<std::size_t> runs{0, 1, 5, 31, 32, 33, 64, 100, 1100};
    for (std::size_t start : {0u, 7u, 32u, 45u, 1030u}) {
        for (bool relaxed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", relaxed " << relaxed);
            std::vector<T> model;
            flex_vector<T> v;
            for (std::size_t i = 0; i < start + (relaxed ? 3 : 0); ++i) {
                model.push_back(make(static_cast<int>(i)));
                v = v.push_back(model.back());
            }
            if (relaxed) { // a short leaf at the front
                v = v.drop(3);
                model.erase(model.begin(), model.begin() + 3);
            }
            auto t = v.transient();
            int next = 100000;
            for (std::size_t n : runs) {
                std::vector<T> run;
                for (std::size_t i = 0; i < n; ++i)
                    run.push_back(make(next++));
                const auto before = v;
                const auto before_copy = elements(before);
                v = v.append(run.data(), run.data() + run.size());
                t.append(run.data(), run.data() + run.size());
                model.insert(model.end(), run.begin(), run.end());
                ASSERT_EQ(elements(before), before_copy);
                ASSERT_EQ(elements(v), model);
                ASSERT_EQ(elements(t), model);
                // A moved-from value appends in place.
                auto moved = flex_vector<T>(v);
                moved = std::move(moved).append(run.data(), run.data() + run.size());
                ASSERT_EQ(moved.size(), model.size() + n);
                ASSERT_EQ(elements(v), model);
            }
            std::vector<T> chunked;
            std::size_t chunks = 0;
            t.persistent().for_each_chunk([&](const T* first, const T* last) {
                EXPECT_LT(first, last);
                chunked.insert(chunked.end(), first, last);
                ++chunks;
            });
            EXPECT_EQ(chunked, model);
            EXPECT_GE(chunks, model.size() / 32);
            // Still an ordinary tree: later writes of every kind agree.
            const auto middle = model.size() / 2;
            auto w = t.persistent().push_back(make(-1)).set(middle, make(-2));
            model.push_back(make(-1));
            model[middle] = make(-2);
            EXPECT_EQ(elements(w), model);
        }
    }
}

TEST(sequence, bulk_appends_agree_with_push_back)
{
    check_bulk_appends<float>([](int i) { return static_cast<float>(i) * 0.5f; });
    check_bulk_appends<std::string>([](int i) { return "element " + std::to_string(i); });
    int calls = 0;
    flex_vector<float>{}.for_each_chunk([&](const float*, const float*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(sequence, updates_of_a_moved_from_value_leave_its_copies_alone)
{
    flex_vector<int> v;
    for (int i = 0; i < 2000; ++i) {
        v = std::move(v).push_back(i);
    }
    const auto copy = v;
    const auto copy_elements = elements(copy);
    auto w = std::move(v).set(100, -1).push_back(7).update(1999, [](int x) { return -x; });
    w = std::move(w).take(1500).drop(3).insert(10, 5).erase(20);
    EXPECT_EQ(elements(copy), copy_elements);
    EXPECT_EQ(w.size(), 1497u);
    EXPECT_EQ(w[97], -1);
    EXPECT_EQ(w[10], 5);
    EXPECT_TRUE(v.empty()); // NOLINT: a moved-from sequence is empty

    // A value updates in place the nodes it alone holds: here its root.
    auto u = copy.set(0, 0);
    const auto before = u.identity();
    u = std::move(u).set(1500, -2);
    EXPECT_EQ(u.identity(), before);
    EXPECT_EQ(u[1500], -2);
    EXPECT_EQ(copy[1500], 1500);
}

// --- hash containers ---------------------------------------------------------

template <class H> class hash_transient_test : public ::testing::Test
{
};
using hashers = ::testing::Types<low_byte_hash, mixing_hash>;
TYPED_TEST_SUITE(hash_transient_test, hashers);

template <class M> std::vector<std::pair<u64, int>> entries(const M& m)
{
    return {m.begin(), m.end()};
}

// A transient, moved-from values and plain updates agree with std::map, and
// all three iterate in exactly the same order.
TYPED_TEST(hash_transient_test, map_operations_match_std_map_in_the_same_order)
{
    using M = map<u64, int, TypeParam>;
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
                model[k] += 3;
                plain = plain.update(k, [](int x) { return x + 3; });
                moved = std::move(moved).update(k, [](int x) { return x + 3; });
                t.update(k, [](int x) { return x + 3; });
                break;
            default:
                if (auto it = model.find(k); it != model.end()) {
                    it->second *= 2;
                }
                plain = plain.update_if_exists(k, [](int x) { return x * 2; });
                moved = std::move(moved).update_if_exists(k, [](int x) { return x * 2; });
                t.update_if_exists(k, [](int x) { return x * 2; });
            }
            if (step % 97 == 0) {
                versions.emplace_back(t.persistent(), model);
            }
            if (step % 41 == 0) {
                SCOPED_TRACE("step " + std::to_string(step));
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
    EXPECT_EQ(std::vector<u64>(built_set.begin(), built_set.end()),
              std::vector<u64>(plain_set.begin(), plain_set.end()));
    EXPECT_EQ(std::vector<record>(built_table.begin(), built_table.end()),
              std::vector<record>(plain_table.begin(), plain_table.end()));
    EXPECT_TRUE(built_set == plain_set);
    EXPECT_TRUE(built_table == plain_table);
    EXPECT_EQ(S(keys.begin(), keys.end()).size(), S(keys.rbegin(), keys.rend()).size());
}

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

TEST(hash_transient, a_throwing_copy_leaves_the_builder_whole)
{
    using M = map<u64, fragile, low_byte_hash>;
    auto t = M{}.transient();
    for (u64 k = 0; k < 600; ++k) {
        t.set(k, fragile(static_cast<int>(k % 50)));
    }
    const auto before = t.persistent();
    auto unshared = M{}.transient();
    for (const auto& [k, v] : before) {
        unshared.set(k, v);
    }
    fragile::armed = true;
    int thrown = 0;
    for (u64 k = 0; k < 600; k += 7) {
        try {
            unshared.set(k + 1000, fragile(1));
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    fragile::armed = false;
    EXPECT_GT(thrown, 0);
    const auto after = std::move(unshared).persistent();
    for (const auto& [k, v] : before) {
        ASSERT_NE(after.find(k), nullptr) << k;
        EXPECT_EQ(*after.find(k), v) << k;
    }
    EXPECT_EQ(after.size(), 600u + (600 / 7 + 1) - static_cast<std::size_t>(thrown));
}

} // namespace
} // namespace osr::persist
