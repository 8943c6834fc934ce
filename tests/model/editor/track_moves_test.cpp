/*
 * Checks two ways of moving selected tracks. By an offset, a set of tracks gives another set; to a
 * position, the arrangement comes back with a new track order. Tracks are written as letters, so
 * sets and orders can be compared as short strings.
 */
#include "osr/model/editor/track_moves.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace osr::model {
namespace {

using namespace test;

// Tracks A to E as track_n(0) to track_n(4).
struct five_tracks
{
    arrangement a;

    five_tracks()
    {
        arrangement_builder b;
        b.add_tracks(5);
        a = b.a;
    }

    uuid_for<track> t(char name) const { return track_n(static_cast<std::uint64_t>(name - 'A')); }

    track_id_set set(const std::string& names) const
    {
        track_id_set s;
        for (char c : names) {
            s = s.insert(t(c));
        }
        return s;
    }

    std::string names(const persist::flex_vector<uuid_for<track>>& order) const
    {
        std::string s;
        for (const auto& id : order) {
            // Undoes `t`, relying on `track_n` keeping its number in `w1`: 2 becomes 'C'.
            s += static_cast<char>('A' + id.w1);
        }
        return s;
    }
};

TEST(move_track_selection, by_an_offset)
{
    five_tracks f;
    // Indices do not wrap around: A moved by 5 or -5 would come back to itself, but the expected
    // set is empty.
    struct
    {
        std::string tracks;
        std::int64_t offset;
        std::string expected;
    } cases[] = {
        {"BD", 1, "CE"}, {"BD", -1, "AC"}, {"E", 1, ""}, {"A", -5, ""},
        {"A", -6, ""},   {"A", 6, ""},     {"A", 5, ""}, {"A", 4, "E"},
        {"BD", 0, "BD"}, {"E", -4, "A"},   {"", 1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(move_track_selection(f.a, f.set(c.tracks), c.offset), f.set(c.expected))
            << c.tracks << " by " << c.offset;
    }
    // A track the order lacks contributes nothing.
    const auto with_stranger = f.set("BD").insert(track_n(99));
    EXPECT_EQ(move_track_selection(f.a, with_stranger, 0), f.set("BD"));
    // Offsets far outside the order, both ways.
    EXPECT_TRUE(move_track_selection(f.a, f.set("C"), INT64_MIN).empty());
    // Adding this to C's index 2 would overflow a signed 64-bit sum.
    EXPECT_TRUE(move_track_selection(f.a, f.set("C"), INT64_MAX).empty());
}

TEST(move_track_selection, to_a_position)
{
    five_tracks f;
    // The position counts in the old order, moved tracks included: 2 means before C, and with B
    // taken out the pair lands right after A. Position 6 acts like 5, the end.
    const char* expected[] = {"BDACE", "ABDCE", "ABDCE", "ACBDE", "ACBDE", "ACEBD", "ACEBD"};
    for (std::uint64_t position = 0; position < 7; ++position) {
        editor e;
        e.selection = cursor{f.set("BD"), {}, 1};
        const auto [a, same] = move_track_selection(f.a, e, position);
        EXPECT_EQ(f.names(a.track_order), expected[position]) << position;
        EXPECT_EQ(same, e);
        // With the old order put back, a change in another compared field would show.
        auto rest = a;
        rest.track_order = f.a.track_order;
        EXPECT_EQ(rest, f.a) << "only the order changes";
    }
    editor none;
    EXPECT_EQ(move_track_selection(f.a, none, 2).first, f.a);

    // A region selection moves the tracks of its picks.
    editor picked;
    picked.selection = picks({make_pick(0, 4, f.t('E'), {}, region_n(1), 0, 1)});
    EXPECT_EQ(f.names(move_track_selection(f.a, picked, 0).first.track_order), "EABCD");
}

} // namespace
} // namespace osr::model
