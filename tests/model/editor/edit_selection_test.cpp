#include "osr/model/editor/edit_selection.hpp"

#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

struct edit_selection_fixture : edit_fixture
{
    std::pair<arrangement, editor> apply(edit_selection_action act) const
    {
        return update(a, e, std::move(act));
    }

    selection after(edit_selection_action act) const
    {
        return apply(std::move(act)).second.selection;
    }
};

TEST(edit_selection_labels, by_alternative)
{
    const arrangement a;
    struct
    {
        edit_selection_action action;
        const char* label;
    } cases[] = {
        {move_track_selection_action{3}, "Move track selection to position 3"},
        {move_selection_action{seconds{3.0}, seconds{1.5}, 0, 0, false, false, {}},
         "Move selection by 1.50s"},
        {delete_selection_action{}, "Delete or split selection"},
        {select_all_regions_on_current_track{}, "Select all regions on current track"},
        {select_all_regions_on_current_track_from_current_timeline_action{},
         "Select all regions on current track from current timeline"},
        {select_all_regions_in_current_section{}, "Select all regions in current section"},
        {select_all_regions_on_current_timeline{}, "Select all regions on current timeline"},
        {select_to_timeline_start{}, "Select to timeline start"},
        {select_to_timeline_end{}, "Select to timeline end"},
        {selection_move_up_action{}, "Selection move up"},
        {selection_move_down_action{true}, "Selection move down"},
        {selection_move_previous_action{}, "Selection move previous"},
        {selection_move_next_action{}, "Selection move next"},
        {connect_selection_action{}, "Connect selection to current form"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.action, a), c.label);
    }
}

TEST(edit_selection, moving_a_cursor_changes_nothing)
{
    edit_selection_fixture f;
    const auto [a, e] = f.apply(move_selection_action{seconds{0}, seconds{1}, 0, 1, true, false,
                                                      cursor{tracks_of({f.t0}), f.p(0, 1), 0}});
    EXPECT_EQ(a, f.a);
    EXPECT_EQ(e, f.e);
}

TEST(edit_selection, copying_a_time_selection_anchors_at_the_moved_start)
{
    edit_selection_fixture f;
    // Beats 0-3 of item 0 on track 0, anchored at its end, copied 0.5 s later
    // and one track down.
    const time_selection ts{tracks_of({f.t0}), f.p(0, 0), f.p(0, 3), f.p(0, 3), 0};
    const auto [a, e] =
        f.apply(move_selection_action{seconds{1.0}, seconds{1.5}, 0, 1, true, true, ts});
    EXPECT_EQ(lane_of(a, f.x, f.t0), lane_of(f.a, f.x, f.t0));
    const auto copied = lane_of(a, f.x, f.t1);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].start_time, 2.0);
    EXPECT_NE(copied[0].id, f.rx);
    const auto& moved = std::get<time_selection>(e.selection);
    EXPECT_EQ(moved.tracks, tracks_of({f.t1}));
    EXPECT_EQ(moved.start, f.p(0, 1));
    EXPECT_EQ(moved.end, f.p(0, 4).section_edge_next(f.items()));
    EXPECT_EQ(moved.time_anchor, f.p(0, 1));
    EXPECT_EQ(moved.track_anchor, 1);
    EXPECT_FALSE(e.view.last_snap.has_value());

    // Without copy the material leaves its place.
    const auto [cut, _] =
        f.apply(move_selection_action{seconds{1.0}, seconds{1.5}, 0, 1, true, false, ts});
    EXPECT_TRUE(lane_of(cut, f.x, f.t0).empty());
    EXPECT_EQ(lane_of(cut, f.x, f.t1).size(), 1u);
}

TEST(edit_selection, moving_a_time_selection_keeps_the_snap_point)
{
    edit_selection_fixture f;
    f.e.view.grid_division = grid{4, {0, 0}};
    const time_selection ts{tracks_of({f.t0}), f.p(0, 0), f.p(0, 3), f.p(0, 0), 0};
    const auto [a, e] =
        f.apply(move_selection_action{seconds{1.0}, seconds{1.4}, 0, 0, false, false, ts});
    ASSERT_TRUE(e.view.last_snap.has_value());
    EXPECT_EQ(*e.view.last_snap, f.p(0, 1));
    EXPECT_EQ(std::get<time_selection>(e.selection).start, f.p(0, 1));
}

TEST(edit_selection, moving_a_region_selection_moves_the_regions)
{
    edit_selection_fixture f;
    const auto sel = picks({pick_of(f.a, f.items(), 0, 0, 0)});
    const auto [a, e] =
        f.apply(move_selection_action{seconds{1.0}, seconds{1.25}, 0, 0, true, false, sel});
    EXPECT_EQ(lane_of(a, f.x, f.t0)[0].start_time, 1.5);
}

TEST(edit_selection, deleting_at_a_cursor_splits_at_its_exact_time)
{
    edit_selection_fixture f;
    f.e.view.grid_division = grid{4, {0, 0}};
    f.e.selection = cursor{tracks_of({f.t0}), f.p(0, 1.3), 0};
    const auto [a, e] = f.apply(delete_selection_action{});
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_DOUBLE_EQ(l[1].start_time, 1.3);
    EXPECT_TRUE(std::holds_alternative<region_selection>(e.selection));
}

TEST(edit_selection, deleting_a_time_selection_leaves_a_gap)
{
    edit_selection_fixture f;
    const auto ts = time_selection{tracks_of({f.t1}), f.p(1, 1.5), f.p(1, 4), f.p(1, 1.5), 1};
    const auto [a, e] = f.apply(delete_selection_action{selection{ts}});
    const auto l = lane_of(a, f.y, f.t1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].duration_raw, 0.5);
    EXPECT_EQ(e, f.e);
}

TEST(edit_selection, deleting_a_region_picked_in_two_items_removes_it_once)
{
    edit_selection_fixture f;
    f.e.selection = picks({pick_of(f.a, f.items(), 2, 0, 0), pick_of(f.a, f.items(), 0, 0, 0)});
    const auto [a, e] = f.apply(delete_selection_action{});
    EXPECT_TRUE(lane_of(a, f.x, f.t0).empty());
    EXPECT_EQ(e.selection, (selection{cursor{tracks_of({f.t0}), f.p(0, 1), 0}}));

    f.e.selection = region_selection{};
    const auto [same, same_e] = f.apply(delete_selection_action{});
    EXPECT_EQ(same, f.a);
    EXPECT_EQ(same_e, f.e);

    auto stale = pick_of(f.a, f.items(), 1, 1, 0);
    stale.region_id = region_n(9);
    f.e.selection = picks({stale});
    EXPECT_THROW(f.apply(delete_selection_action{}), std::runtime_error);
}

TEST(edit_selection, select_all_variants)
{
    edit_selection_fixture f;
    const auto count = [](const selection& s) {
        return std::get<region_selection>(s).regions.size();
    };
    // A cursor in item 0 on track 0: that item only.
    f.e.selection = cursor{tracks_of({f.t0}), f.p(0, 0.5), 0};
    EXPECT_EQ(count(f.after(select_all_regions_on_current_track{})), 1u);
    EXPECT_EQ(count(f.after(select_all_regions_on_current_track_from_current_timeline_action{})),
              2u);
    EXPECT_EQ(count(f.after(select_all_regions_in_current_section{})), 1u);
    EXPECT_EQ(count(f.after(select_all_regions_on_current_timeline{})), 3u);

    // At the boundary of items 0 and 1 the later item counts.
    f.e.selection = cursor{tracks_of({f.t0}), f.p(1, 0), 0};
    const auto in_section = f.after(select_all_regions_in_current_section{});
    ASSERT_EQ(count(in_section), 1u);
    EXPECT_EQ(std::get<region_selection>(in_section).regions.begin()->region_id, f.ry);

    // A region selection widens to every track of its items.
    f.e.selection = picks({pick_of(f.a, f.items(), 2, 0, 0)});
    EXPECT_EQ(count(f.after(select_all_regions_in_current_section{})), 1u);
    f.e.selection = picks({pick_of(f.a, f.items(), 1, 1, 0)});
    EXPECT_EQ(count(f.after(select_all_regions_on_current_track{})), 1u);

    // Nothing found: the selection stays.
    const selection past = cursor{tracks_of({f.t0}), f.p(2, 10), 0}; // 11 s
    f.e.selection = past;
    EXPECT_EQ(f.after(select_all_regions_in_current_section{}), past);
    f.e.selection = cursor{tracks_of({f.t1}), f.p(0, 0.5), 1};
    EXPECT_EQ(f.after(select_all_regions_on_current_track{}), f.e.selection);
}

TEST(edit_selection, select_to_the_timeline_ends)
{
    edit_selection_fixture f;
    f.e.selection = cursor{tracks_of({f.t1}), f.p(1, 2), 1};
    EXPECT_EQ(f.after(select_to_timeline_start{}),
              (selection{time_selection{tracks_of({f.t1}), {}, f.p(1, 2), {}, 1}}));
    EXPECT_EQ(f.after(select_to_timeline_end{}),
              (selection{time_selection{tracks_of({f.t1}), f.p(1, 2), f.p(2, 4), f.p(1, 2), 1}}));
    f.e.selection = time_selection{{}, f.p(0, 1), f.p(1, 1), f.p(1, 1), 0};
    EXPECT_EQ(f.after(select_to_timeline_start{}),
              (selection{time_selection{{}, {}, f.p(1, 1), {}, -1}}));
    EXPECT_EQ(f.after(select_to_timeline_end{}),
              (selection{time_selection{{}, f.p(0, 1), f.p(2, 4), f.p(0, 1), -1}}));
    const selection r = picks({pick_of(f.a, f.items(), 0, 0, 0)});
    f.e.selection = r;
    EXPECT_EQ(f.after(select_to_timeline_start{}), r);
    EXPECT_EQ(f.after(select_to_timeline_end{}), r);
}

TEST(edit_selection, steps_and_track_moves)
{
    edit_selection_fixture f;
    f.e.selection = cursor{tracks_of({f.t0}), f.p(0, 0.5), 0};
    EXPECT_EQ(track_selection(f.after(selection_move_down_action{false})), tracks_of({f.t1}));
    EXPECT_EQ(std::get<cursor>(f.after(selection_move_next_action{false})).time, f.p(0, 1));
    const auto [a, e] = f.apply(move_track_selection_action{2});
    EXPECT_EQ(a.track_order, (persist::flex_vector<uuid_for<track>>{f.t1, f.t0}));
}

TEST(edit_selection, connect_the_selected_items)
{
    edit_selection_fixture f;
    form fm;
    fm.id = uuid_for<form>{1, 1};
    f.a.forms = f.a.forms.insert(fm);
    f.a.current_form = fm.id;
    f.e.selection = time_selection{{}, f.p(0, 1), f.p(2, 1), f.p(0, 1), -1};
    const auto [a, e] = f.apply(connect_selection_action{});
    const auto& t = a.forms.at(fm.id).transition_probabilities;
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at({f.x, f.y}), 100.0f);
    EXPECT_EQ(t.at({f.y, f.x}), 100.0f);

    // A cursor touches one item: nothing to connect.
    f.e.selection = cursor{{}, f.p(1, 1), 0};
    EXPECT_EQ(f.apply(connect_selection_action{}).first, f.a);
    // Items past the arrangement's own timeline are skipped.
    f.e.selection = picks({make_pick(9, 0, f.t0, f.x, f.rx, 0, 1)});
    EXPECT_EQ(f.apply(connect_selection_action{}).first, f.a);
}

} // namespace
} // namespace osr::model
