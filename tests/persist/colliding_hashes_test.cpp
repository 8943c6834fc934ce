#include "osr/persist/algorithm.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"
#include "osr/util/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

// Identifiers hash by their first word, and a document chooses its own: many
// keys may share one hash. Those keys must cost a logarithmic search, not a
// walk over all of them, and still iterate sorted.

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

struct item_tag
{
};
using item_id = util::uuid_for<item_tag>;

constexpr u64 shared_word = 0x0123456789abcdefull;
constexpr std::size_t colliding = 20'000;

// `n` distinct identifiers whose first words are all `shared_word`, shuffled.
std::vector<item_id> colliding_ids(std::size_t n, u64 seed = 1)
{
    std::mt19937_64 engine{seed};
    std::set<u64> seconds;
    while (seconds.size() < n)
        seconds.insert(engine());
    std::vector<item_id> ids;
    for (const u64 w1 : seconds)
        ids.push_back({shared_word, w1});
    std::shuffle(ids.begin(), ids.end(), engine);
    return ids;
}

template <class M> void expect_same(const M& m, const std::map<item_id, int>& model)
{
    ASSERT_EQ(m.size(), model.size());
    // All keys share one hash: the whole map is one sorted collision tree.
    const std::vector<std::pair<item_id, int>> listed(m.begin(), m.end());
    const std::vector<std::pair<item_id, int>> expected(model.begin(), model.end());
    ASSERT_EQ(listed, expected);
    for (const auto& [k, v] : model) {
        const int* found = m.find(k);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(*found, v);
    }
}

TEST(colliding_hashes, map_keys_sharing_one_hash_behave_as_an_ordered_map)
{
    const auto ids = colliding_ids(colliding);
    map<item_id, int> m;
    std::map<item_id, int> model;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        m = m.set(ids[i], static_cast<int>(i));
        model[ids[i]] = static_cast<int>(i);
    }
    expect_same(m, model);
    EXPECT_EQ(m.find({shared_word, 0}), nullptr);
    EXPECT_EQ(m.find({shared_word + 1, ids[0].w1}), nullptr);

    // Replacing keeps the size; a kept copy sees none of the later changes.
    const auto before = m;
    for (std::size_t i = 0; i < ids.size(); i += 7) {
        m = m.set(ids[i], -1);
        model[ids[i]] = -1;
    }
    expect_same(m, model);
    EXPECT_EQ(before.at(ids[7]), 7);

    // Erasing in another order, down to one entry and to none.
    std::mt19937_64 engine{2};
    auto order = ids;
    std::shuffle(order.begin(), order.end(), engine);
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        m = m.erase(order[i]);
        model.erase(order[i]);
        if (i % 997 == 0 || model.size() < 70)
            expect_same(m, model);
        ASSERT_EQ(m.erase(order[i]).identity(), m.identity());
    }
    expect_same(m, model);
    EXPECT_TRUE(m.erase(order.back()).empty());
    EXPECT_EQ(before.size(), colliding);
}

TEST(colliding_hashes, transients_build_and_erase_the_same_trees)
{
    const auto ids = colliding_ids(colliding, 3);
    auto t = map<item_id, int>{}.transient();
    std::map<item_id, int> model;
    map<item_id, int> halfway;
    std::map<item_id, int> halfway_model;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        t.set(ids[i], static_cast<int>(i));
        model[ids[i]] = static_cast<int>(i);
        if (i == ids.size() / 2) {
            halfway = t.persistent();
            halfway_model = model;
        }
    }
    for (std::size_t i = 0; i < ids.size(); i += 3) {
        t.erase(ids[i]);
        model.erase(ids[i]);
    }
    const auto m = std::move(t).persistent();
    expect_same(m, model);
    expect_same(halfway, halfway_model);
}

TEST(colliding_hashes, equal_contents_compare_equal_whatever_the_order_of_changes)
{
    auto ids = colliding_ids(5'000, 4);
    map<item_id, int> shuffled;
    for (const auto& id : ids)
        shuffled = shuffled.set(id, 1);
    std::sort(ids.begin(), ids.end());
    map<item_id, int> ascending;
    for (const auto& id : ids)
        ascending = ascending.set(id, 1);
    // Built with erases in between: other splits and joins.
    map<item_id, int> churned;
    for (std::size_t i = ids.size(); i-- > 0;)
        churned = churned.set(ids[i], 1).set({shared_word, ids[i].w1 ^ 1}, 2);
    for (const auto& id : ids)
        if (!ascending.find({shared_word, id.w1 ^ 1}))
            churned = churned.erase({shared_word, id.w1 ^ 1});

    EXPECT_TRUE(shuffled == ascending);
    EXPECT_TRUE(churned == ascending);
    EXPECT_FALSE(ascending.set(ids[10], 2) == shuffled);
    EXPECT_FALSE(ascending.erase(ids[10]) == shuffled);
    EXPECT_TRUE(ascending.erase(ids[10]) == shuffled.erase(ids[10]));
    using entries = std::vector<std::pair<item_id, int>>;
    EXPECT_EQ(entries(churned.begin(), churned.end()), entries(ascending.begin(), ascending.end()));

    // The differences between two versions, entry by entry.
    const auto next = ascending.erase(ids[1]).set(ids[2], 5).set({shared_word, 0}, 6);
    std::vector<item_id> added;
    std::vector<item_id> removed;
    std::vector<item_id> changed;
    diff(
        ascending, next, [&](const auto& e) { added.push_back(e.first); },
        [&](const auto& e) { removed.push_back(e.first); },
        [&](const auto& a, const auto&) { changed.push_back(a.first); });
    EXPECT_EQ(added, (std::vector<item_id>{{shared_word, 0}}));
    EXPECT_EQ(removed, (std::vector<item_id>{ids[1]}));
    EXPECT_EQ(changed, (std::vector<item_id>{ids[2]}));
}

// A key without an order, all of whose values share one hash.
struct plain_key
{
    u64 value = 0;
    bool operator==(const plain_key&) const = default;
};
struct plain_key_hash
{
    std::size_t operator()(const plain_key&) const { return 7; }
};

// Without an order, keys sharing a hash come in the order they were
// inserted: two equal containers may iterate differently, and say so.
TEST(colliding_hashes, keys_without_an_order_iterate_as_they_were_inserted)
{
    static_assert(map<item_id, int>::content_ordered && set<item_id>::content_ordered);
    static_assert(!map<plain_key, int, plain_key_hash>::content_ordered);
    static_assert(!set<plain_key, plain_key_hash>::content_ordered);
    const auto ab = map<plain_key, int, plain_key_hash>{}.set({1}, 1).set({2}, 2);
    const auto ba = map<plain_key, int, plain_key_hash>{}.set({2}, 2).set({1}, 1);
    EXPECT_TRUE(ab == ba);
    EXPECT_EQ(ab.begin()->first.value, 1u);
    EXPECT_EQ(ba.begin()->first.value, 2u);
    const auto sab = set<plain_key, plain_key_hash>{}.insert({1}).insert({2});
    const auto sba = set<plain_key, plain_key_hash>{}.insert({2}).insert({1});
    EXPECT_TRUE(sab == sba);
    EXPECT_EQ(sab.begin()->value, 1u);
    EXPECT_EQ(sba.begin()->value, 2u);
}

// Other keys hash apart; the colliding ones form one sorted run among them.
TEST(colliding_hashes, colliding_keys_among_others_keep_their_place)
{
    const auto ids = colliding_ids(3'000, 5);
    std::mt19937_64 engine{6};
    std::vector<item_id> others;
    for (int i = 0; i < 3'000; ++i)
        others.push_back({engine(), engine()});
    set<item_id> s;
    for (std::size_t i = 0; i < ids.size(); ++i)
        s = s.insert(ids[i]).insert(others[i]);
    ASSERT_EQ(s.size(), 6'000u);
    std::vector<item_id> run;
    for (const auto& id : s)
        if (id.w0 == shared_word)
            run.push_back(id);
    ASSERT_EQ(run.size(), ids.size());
    EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
    // Contiguous: nothing else hashes to the shared word.
    const auto first = std::find(s.begin(), s.end(), run.front());
    auto it = first;
    for (std::size_t i = 0; i < run.size(); ++i, ++it)
        ASSERT_EQ(*it, run[i]);
    for (const auto& id : ids)
        s = s.erase(id);
    EXPECT_EQ(std::set<item_id>(s.begin(), s.end()), std::set<item_id>(others.begin(), others.end()));
}

struct record
{
    item_id id;
    int value = 0;
    bool operator==(const record&) const = default;
};

TEST(colliding_hashes, tables_update_and_erase_colliding_records)
{
    const auto ids = colliding_ids(colliding, 7);
    auto t = table<record>{}.transient();
    for (const auto& id : ids)
        t.insert({id, 1});
    auto tab = std::move(t).persistent();
    for (std::size_t i = 0; i < ids.size(); i += 2)
        tab = tab.update(ids[i], [](const record& r) { return record{r.id, r.value + 1}; });
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(tab.at(ids[i]).value, i % 2 ? 1 : 2);
    for (std::size_t i = 1; i < ids.size(); i += 2)
        tab = tab.erase(ids[i]);
    EXPECT_EQ(tab.size(), colliding / 2);
    EXPECT_TRUE(std::is_sorted(tab.begin(), tab.end(),
                               [](const record& a, const record& b) { return a.id < b.id; }));
}

// A key that counts its comparisons, all of one hash.
struct counted_key
{
    u64 value = 0;
    static inline std::size_t comparisons = 0;
    friend bool operator<(const counted_key& a, const counted_key& b)
    {
        ++comparisons;
        return a.value < b.value;
    }
    friend bool operator==(const counted_key& a, const counted_key& b)
    {
        ++comparisons;
        return a.value == b.value;
    }
};
struct one_hash
{
    std::size_t operator()(const counted_key&) const { return 42; }
};

TEST(colliding_hashes, each_operation_compares_a_logarithmic_number_of_keys)
{
    using M = map<counted_key, int, one_hash>;
    std::mt19937_64 engine{8};
    std::vector<u64> keys(colliding);
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = i * 2 + 1;
    std::shuffle(keys.begin(), keys.end(), engine);

    counted_key::comparisons = 0;
    M m;
    for (const u64 k : keys)
        m = m.set({k}, 1);
    // A walk over the colliding entries would compare 10,000 keys per insert.
    EXPECT_LT(counted_key::comparisons, colliding * 64);

    std::size_t worst = 0;
    for (const u64 k : {u64{0}, keys[0], keys[1], keys[9'999], u64{2 * colliding}}) {
        counted_key::comparisons = 0;
        (void)m.find({k});
        worst = std::max(worst, counted_key::comparisons);
        counted_key::comparisons = 0;
        (void)m.erase({k});
        worst = std::max(worst, counted_key::comparisons);
    }
    EXPECT_LE(worst, 64u);
}

} // namespace
} // namespace osr::persist
