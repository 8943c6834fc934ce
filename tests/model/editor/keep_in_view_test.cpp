#include "osr/model/editor/keep_in_view.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace test;

// Eleven tracks over one section of 64 beats (32 s) at 120 bpm.
struct view_fixture
{
    arrangement a;
    editor e;

    view_fixture()
    {
        arrangement_builder b;
        b.add_tracks(11).add_section(section_n(1), 64.0).timeline({section_n(1)});
        a = b.a;
        e = edit_fixture::with_timeline(a);
    }

    time_pos at(double t) const { return time_pos::from_seconds(e.timeline.items, seconds{t}); }
    uuid_for<track> t(std::size_t i) const { return a.track_order[i]; }
    time_selection range(double from, double to, std::size_t track = 0) const
    {
        return time_selection{tracks_of({t(track)}), at(from), at(to), at(from),
                              static_cast<std::int64_t>(track)};
    }

    editor keep(const selection& before, const selection& after, double width = 1000.0,
                double height = 600.0, const arrangement* old_a = nullptr) const
    {
        editor old_e = e;
        old_e.selection = before;
        editor new_e = e;
        new_e.selection = after;
        return keep_selection_and_tracks_in_view(new_e, old_e, a, old_a ? *old_a : a, 1.0f, width,
                                                 height);
    }
};

TEST(keep_in_view, time_queries)
{
    view_fixture f;
    const auto& items = f.e.timeline.items;
    EXPECT_EQ(time_start(items, f.range(2, 3)).count(), 2.0);
    EXPECT_EQ(time_end(items, f.range(2, 3)).count(), 3.0);
    EXPECT_EQ(time_start(items, cursor{{}, f.at(1.5), 0}).count(), 1.5);
    EXPECT_EQ(time_start(items, region_selection{}).count(), 0.0);
    EXPECT_EQ(time_end(items, region_selection{}).count(), 0.0);
    const selection two = picks({make_pick(0, 0, f.t(0), section_n(1), region_n(1), 2, 4),
                                 make_pick(0, 1, f.t(1), section_n(1), region_n(2), 6, 7)});
    EXPECT_EQ(time_start(items, two).count(), 1.0);
    EXPECT_EQ(time_end(items, two).count(), 3.5);
}

TEST(keep_in_view, scrolls_to_a_moved_start)
{
    view_fixture f;
    // 320 pixels per second: a start moved to 4 s lies at 1280 pixels.
    const auto e = f.keep(f.range(1, 5), f.range(4, 5));
    EXPECT_EQ(e.view.offset_x, 328.0);
    EXPECT_EQ(e.view.offset_y, 0.0);
    // Only the offsets change.
    auto rest = e;
    rest.view.offset_x = 0.0;
    rest.selection = f.range(1, 5);
    auto expected = f.e;
    expected.selection = f.range(1, 5);
    EXPECT_EQ(rest, expected);
}

TEST(keep_in_view, scrolls_down_to_moved_tracks)
{
    view_fixture f;
    const auto e = f.keep(f.range(1, 2, 0), f.range(1, 2, 10));
    // A track is 176 pixels high; tracks 10 ends at 1936.
    EXPECT_NEAR(e.view.offset_y, 1936.0 - 600.0 + 176.0 / 3.0, 1e-9);
    EXPECT_NEAR(e.view.offset_y, 1394.67, 0.005);
    EXPECT_EQ(e.view.offset_x, 0.0);
}

TEST(keep_in_view, what_does_not_scroll)
{
    view_fixture f;
    // Equal selections never scroll sideways.
    EXPECT_EQ(f.keep(f.range(10, 12), f.range(10, 12)).view.offset_x, 0.0);
    // A cursor at 0 s on no track.
    EXPECT_EQ(f.keep(f.range(10, 12), cursor{{}, f.at(0), 0}).view, f.e.view);
    // A grown timeline with the same times.
    auto shorter = f.a;
    shorter.timeline.ids = {};
    const selection moved_tracks = f.range(10, 12, 5);
    EXPECT_EQ(f.keep(f.range(10, 12), moved_tracks, 1000, 600, &shorter).view, f.e.view);
}

TEST(keep_in_view, a_region_selection_left_of_the_view)
{
    view_fixture f;
    f.e.view.offset_x = 3000.0; // the view starts at 9.375 s
    const selection before = picks({make_pick(0, 0, f.t(0), section_n(1), region_n(1), 20, 22)});
    const selection after = picks({make_pick(0, 0, f.t(0), section_n(1), region_n(1), 4, 6)});
    // Narrower than the view: its start 48 pixels from the left edge.
    const auto e = f.keep(before, after);
    EXPECT_EQ(e.view.offset_x, 640.0 - 48.0);
    // Never below 0.
    const selection at_zero = picks({make_pick(0, 0, f.t(0), section_n(1), region_n(1), 0, 2)});
    EXPECT_EQ(f.keep(before, at_zero).view.offset_x, 0.0);
}

// Picks that outnumber the items read each item's times once; fewer picks
// look each item up. Both see the same span, also of a pick past the end.
TEST(keep_in_view, many_picks_see_the_span_fewer_picks_see)
{
    const auto x = section_n(1);
    const auto y = section_n(2);
    arrangement_builder b;
    b.add_tracks(11).add_section(x, 4.0).add_section(y, 4.0, 37.0).timeline({x, y, x, y});
    view_fixture f;
    f.a = b.a;
    f.e = edit_fixture::with_timeline(f.a);
    f.e.view.offset_x = 6000.0; // past the end: the picks lie left of the view
    ASSERT_EQ(f.e.timeline.items.size(), 4U);
    const auto pick = [&](std::size_t item, std::size_t track, double from, double to) {
        return make_pick(item, track, f.t(track), item % 2 == 0 ? x : y,
                         region_n(item * 10 + track), from, to);
    };
    const auto first = pick(1, 2, 0.3, 1.7);
    const auto last = pick(3, 7, 2.1, 3.9);
    const selection before = picks({pick(0, 5, 0.1, 0.2)});
    const selection few = picks({first, last});
    const selection many = picks({first, pick(1, 7, 0.9, 1.3), pick(2, 7, 0.5, 1.1),
                                  pick(2, 2, 1.0, 3.0), pick(3, 2, 0.4, 0.8), last});
    const auto& items = f.e.timeline.items;
    EXPECT_EQ(time_start(items, many), time_start(items, few));
    EXPECT_EQ(time_end(items, many), time_end(items, few));
    const auto seen = f.keep(before, few);
    EXPECT_NE(seen.view, f.e.view);
    EXPECT_EQ(f.keep(before, many).view, seen.view);

    const auto past_end = pick(9, 2, 0.5, 0.7);
    auto few_past = std::get<region_selection>(few);
    few_past.regions = few_past.regions.insert(past_end);
    auto many_past = std::get<region_selection>(many);
    many_past.regions = many_past.regions.insert(past_end);
    EXPECT_EQ(time_start(items, many_past), seconds{0.0});
    EXPECT_EQ(f.keep(before, many_past).view, f.keep(before, few_past).view);
}

} // namespace
} // namespace osr::model
