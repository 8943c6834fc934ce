#include "osr/persist/map.hpp"
#include "osr/persist/table.hpp"
#include "osr/util/uuid.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

// Containers keyed by identifiers iterate in the order that the identifier
// hashes give; stored timelines replay only if this order stays put.

namespace osr::persist {
namespace {

struct section_tag
{
};
using section_id = util::uuid_for<section_tag>;

section_id id(std::uint64_t w0, std::uint64_t w1 = 0x8000000000000008ull)
{
    return section_id{w0, w1};
}

struct section
{
    section_id id;
    int value = 0;
    bool operator==(const section&) const = default;
};

TEST(identifier_order, tables_follow_the_first_word)
{
    table<section> t;
    for (std::uint64_t w0 : {3, 1, 34, 32, 2, 1025}) {
        t = t.insert({id(w0, w0 * 977), static_cast<int>(w0)});
    }
    std::vector<std::uint64_t> order;
    for (const auto& s : t) {
        order.push_back(s.id.w0);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{32, 3, 1, 1025, 2, 34}));
}

TEST(identifier_order, transition_maps_follow_the_pair_hash)
{
    using transition = std::pair<section_id, section_id>;
    EXPECT_EQ(std::hash<transition>{}({id(1), id(2)}), 0x2ec71ff6f0486f3cull);
    // 36 pairs over 32 slots: some share the first level and are listed
    // after the entries of the root, in slot order.
    const std::vector<std::pair<int, int>> expected = {
        {1, 1}, {6, 1}, {6, 2}, {1, 3}, {6, 3}, {5, 2}, {5, 1}, {5, 3}, {4, 1},
        {4, 5}, {3, 5}, {1, 2}, {4, 2}, {2, 5}, {1, 0}, {5, 5}, {6, 4}, {4, 4},
        {3, 0}, {2, 3}, {6, 0}, {1, 4}, {3, 3}, {2, 0}, {2, 4}, {4, 3}, {6, 5},
        {5, 4}, {5, 0}, {1, 5}, {2, 1}, {3, 2}, {3, 4}, {4, 0}, {3, 1}, {2, 2}};
    for (bool reversed : {false, true}) {
        map<transition, float> m;
        for (int k = 0; k < 36; ++k) {
            const int n = reversed ? 35 - k : k;
            const auto a = static_cast<std::uint64_t>(1 + n / 6);
            const auto b = static_cast<std::uint64_t>(n % 6);
            m = m.set({id(a), id(b)}, 1.f);
        }
        std::vector<std::pair<int, int>> order;
        for (const auto& [key, p] : m) {
            order.emplace_back(static_cast<int>(key.first.w0), static_cast<int>(key.second.w0));
        }
        EXPECT_EQ(order, expected);
    }
}

} // namespace
} // namespace osr::persist
