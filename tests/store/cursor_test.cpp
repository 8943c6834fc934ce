/*
 * Exercises cursors, which read, watch and write one part of a state's value, and the lenses that
 * choose that part. A write through a cursor puts the new part back into the whole value and
 * passes it to the state. An automatic state publishes the result at once, while a plain one holds
 * it until commit. The lens tests look up keys and indexes in maps, a table and a vector, and
 * check what an absent one reads as and whether writing to it inserts.
 */
#include "osr/store/constant.hpp"
#include "osr/store/cursor.hpp"
#include "osr/store/lenses.hpp"
#include "osr/store/state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace st = osr::store;

namespace {

struct point
{
    int x = 0;
    int y = 0;
    bool operator==(const point&) const = default;
};

} // namespace

TEST(cursor, writes_through_members_into_the_state)
{
    st::state<point, st::automatic_tag> s{point{1, 2}};
    st::cursor<int> x = s[&point::x];
    st::writer<int> w = x;
    std::vector<point> seen;
    auto c = s.watch([&](const point& p) { seen.push_back(p); });
    w.set(5);
    // Update reads the current 5, applies the function and writes 6. Since the state is automatic,
    // the watcher sees {5, 2} and {6, 2} as two separate changes.
    x.update([](int v) { return v + 1; });
    EXPECT_EQ(s.get(), (point{6, 2}));
    EXPECT_EQ(x.get(), 6);
    EXPECT_EQ(seen, (std::vector<point>{{5, 2}, {6, 2}}));
}

// Two writes through different cursors before a commit both land: each
// writes on top of the pending value, not the committed one.
TEST(cursor, writes_into_a_transactional_state_accumulate_until_commit)
{
    st::state<point> s{};
    auto x = s[&point::x];
    auto y = s[&point::y];
    x.set(1);
    // Starting from the pending {1, 0}, this gives {1, 2}. Starting from the committed {0, 0}
    // would give {0, 2} and lose the write to x.
    y.set(2);
    EXPECT_EQ(s.get(), (point{0, 0}));
    st::commit(s);
    EXPECT_EQ(s.get(), (point{1, 2}));
    EXPECT_EQ(x.get(), 1);
}

namespace {

// A keyed container in the shape of the persistent table: find() gives a
// pointer, update() inserts a default record for a missing key.
struct record
{
    int id = 0;
    std::string name;
    bool operator==(const record&) const = default;
};

struct record_table
{
    std::map<int, record> rows;

    std::size_t count(int id) const { return rows.count(id); }
    // The pointer refers into rows, so it is good only while this table lives and keeps that row.
    const record* find(int id) const
    {
        auto it = rows.find(id);
        return it == rows.end() ? nullptr : &it->second;
    }
    // Works on a copy and leaves this table as it was, so the old and the new value can be
    // compared. For a missing key, f receives a record with that id and an empty name, and its
    // result is stored under id.
    template <class F> record_table update(int id, F f) const
    {
        auto copy = *this;
        auto it = copy.rows.find(id);
        record base = it == copy.rows.end() ? record{id, {}} : it->second;
        copy.rows[id] = f(base);
        return copy;
    }
    bool operator==(const record_table&) const = default;
};

} // namespace

TEST(lenses, at_and_at_or_on_maps)
{
    st::state<std::map<int, double>, st::automatic_tag> m{std::map<int, double>{{1, 0.5}}};
    auto one = m.zoom(st::lenses::at(1));
    auto two = m.zoom(st::lenses::at(2));
    auto two_or = m.zoom(st::lenses::at_or(2, 9.0));
    // With no fallback given, a missing key reads as a default double, 0.0.
    auto two_default = m.zoom(st::lenses::at_or(2));
    EXPECT_EQ(one.get(), std::optional<double>{0.5});
    EXPECT_EQ(two.get(), std::nullopt);
    EXPECT_EQ(two_or.get(), 9.0);
    EXPECT_EQ(two_default.get(), 0.0);

    int two_calls = 0;
    auto c = two_or.watch([&] { ++two_calls; });
    one.set(0.25); // an existing key changes; key 2 notifies nobody
    EXPECT_EQ(m.get().at(1), 0.25);
    EXPECT_EQ(two_calls, 0);
    two.set(1.0); // `at` does not insert
    EXPECT_EQ(m.get().count(2), 0u);
    two_or.set(3.0); // `at_or` does
    EXPECT_EQ(m.get().at(2), 3.0);
    EXPECT_EQ(two_calls, 1);
    // The value seen through two_or goes from 3.0 back to 9.0, which counts as a change and gives
    // the second call.
    m.set({{1, 0.25}}); // key removed: back to the default
    EXPECT_EQ(two_or.get(), 9.0);
    EXPECT_EQ(two_calls, 2);
}

TEST(lenses, at_or_on_hash_maps_tables_and_vectors)
{
    st::reader<std::unordered_map<std::string, int>> h =
        st::constant{std::unordered_map<std::string, int>{{"a", 1}}};
    EXPECT_EQ(h.zoom(st::lenses::at_or(std::string{"a"})).get(), 1);
    EXPECT_EQ(h.zoom(st::lenses::at_or(std::string{"b"}, -1)).get(), -1);

    st::state<record_table, st::automatic_tag> t{record_table{{{7, record{7, "seven"}}}}};
    auto seven = t.zoom(st::lenses::at_or(7));
    auto eight = t.zoom(st::lenses::at_or(8));
    EXPECT_EQ(seven.get().name, "seven");
    // The absent row reads as a plain default record with id 0, not as the record{8, {}} that
    // update() would start from.
    EXPECT_EQ(eight.get(), record{});
    eight.set(record{8, "eight"});
    EXPECT_EQ(t.get().count(8), 1u);
    EXPECT_EQ(eight.get().name, "eight");

    st::state<std::vector<int>, st::automatic_tag> v{std::vector<int>{10, 20}};
    auto second = v.zoom(st::lenses::at(1));
    auto fifth = v.zoom(st::lenses::at_or(4, -1));
    EXPECT_EQ(second.get(), std::optional<int>{20});
    EXPECT_EQ(fifth.get(), -1);
    second.set(21);
    fifth.set(50); // no such index: left alone
    EXPECT_EQ(v.get(), (std::vector<int>{10, 21}));
    // A negative index reads as absent, just like one past the end.
    EXPECT_EQ(v.zoom(st::lenses::at(-1)).get(), std::nullopt);
}
