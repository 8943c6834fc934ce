// Tables transformed record by record against the table built from the
// changed records, and tables of keys without an order built at once: the
// same nodes, the same order.

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/built_at_once.hpp"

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

TYPED_TEST_SUITE(built_at_once, built_hashers);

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
