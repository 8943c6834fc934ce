/*
 * Checks the editor state as a value: update() takes an editor, an action and an arrangement and
 * returns a new editor, which the tests compare with the input or with expected members. Reset,
 * view and selection actions come first, then playback from a selection and the mute, premute and
 * solo toggles, partly as parameter tables. The last tests cover sync_editor(), which takes
 * arrangement and editor before and after an edit and fits the selection to the new track order
 * and timeline.
 */
#include "osr/model/editor/editor.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace test;

// These values matter beyond construction, because reset_editor() hands out an equal view_state.
TEST(view_state, defaults)
{
    const view_state v;
    EXPECT_EQ(v.grid_division, (grid{4, {0, 0}}));
    EXPECT_EQ(v.offset_x, 0.0);
    EXPECT_EQ(v.offset_y, 0.0);
    EXPECT_EQ(v.pixels_per_s, 320.0);
    EXPECT_EQ(v.track_height_em, 11.0);
    EXPECT_EQ(v.follow, follow_mode::none);
    EXPECT_EQ(v.edit_mode, region_edit_mode::none);
    EXPECT_FALSE(v.last_snap.has_value());
    EXPECT_EQ(v.waveform_zoom, 1.0);
    EXPECT_STREQ(util::enum_to_name(follow_mode::zoom), "zoom");
    EXPECT_EQ(util::enum_from_name<region_edit_mode>("probability"), region_edit_mode::probability);
}

// The editor starts as a reset on the fixture's arrangement, so its timeline belongs to a. The
// base is constructed first, which makes a ready when the constructor body runs.
struct editor_fixture : three_items
{
    editor e;

    editor_fixture() { e = reset_editor(editor{}, a); }

    // Returns the updated editor and leaves e alone, so a test can apply several actions to the
    // same starting state.
    editor apply(editor_action act) const { return update(e, std::move(act), a); }
};

TEST(editor, reset_keeps_only_the_timeline_engine)
{
    editor_fixture f;
    editor used = f.e;
    used.view.offset_x = 30.0;
    used.player.loop_enabled = true;
    used.selection = cursor{tracks_of({f.t0}), f.p(1, 1.0), 0};
    used.clipboard.items = used.clipboard.items.push_back(clipboard_item{});
    // A known seed lets the test rebuild the expected timeline with initial_timeline() further
    // down.
    used.timeline.generator = util::random_engine{42};

    const editor r = reset_editor(used, f.a);
    EXPECT_EQ(r.view, view_state{});
    EXPECT_EQ(r.player, playback_params{});
    // Spelled out because the comparison above would pass with either default.
    EXPECT_TRUE(r.player.selection_loop_enabled);
    EXPECT_EQ(r.selection, (selection{cursor{{}, time_pos{}, 0}}));
    EXPECT_EQ(r.clipboard, clipboard{});
    EXPECT_EQ(r.timeline.ids, f.a.timeline.ids);
    EXPECT_EQ(r.timeline.items.size(), 3u);
    // The same engine state and arrangement give the same timeline.
    EXPECT_EQ(reset_editor(used, f.a).timeline, r.timeline);
    EXPECT_EQ(r.timeline, initial_timeline(util::random_engine{42}, f.a, f.a.timeline.ids));
    // The action has to give the same editor as the direct call.
    EXPECT_EQ(update(used, reset_editor_action{}, f.a), r);
}

TEST(editor, view_and_snap_point)
{
    editor_fixture f;
    f.e.view.last_snap = f.p(1, 1.0);
    view_state v;
    v.pixels_per_s = 100.0;
    // The view is replaced as a whole, so the old snap point goes too, as v carries none.
    const auto replaced = f.apply(update_view_action{v});
    EXPECT_EQ(replaced.view, v);
    EXPECT_FALSE(replaced.view.last_snap.has_value());

    EXPECT_EQ(f.apply(update_snap_point_action{f.p(2, 0.5)}).view.last_snap, f.p(2, 0.5));
    EXPECT_FALSE(f.apply(update_snap_point_action{std::nullopt}).view.last_snap.has_value());
}

TEST(editor, sub_actions_reach_their_members)
{
    editor_fixture f;
    EXPECT_EQ(f.apply(playback_params_action{set_start_time_action{2.5}}).player.start_time, 2.5);
    EXPECT_NE(f.apply(timeline_state_action{new_timeline_gesture_action{}}).timeline.gesture,
              f.e.timeline.gesture);
    clipboard_item item;
    item.selection = cursor{tracks_of({f.t0}), {}, 0};
    EXPECT_EQ(f.apply(clipboard_action{add_to_clipboard_action{item}}).clipboard.items.size(), 1u);
}

// The range of 0.01 s is 1 pixel wide at 100 pixels per second and 3.2 pixels at 320. The first is
// too narrow for a range and gives a cursor, so the same action has different results depending on
// the zoom held in the editor.
TEST(editor, selection_actions_use_the_editors_view)
{
    editor_fixture f;
    const selection_action act =
        select_time_range_action{0, 0, seconds{1.0}, true, seconds{1.01}, true, {}, false};
    f.e.view.pixels_per_s = 100.0;
    EXPECT_TRUE(std::holds_alternative<cursor>(f.apply(act).selection));
    f.e.view.pixels_per_s = 320.0;
    EXPECT_TRUE(std::holds_alternative<time_selection>(f.apply(act).selection));
}

// A cursor has no length to loop over. The start moves to its 3 s and the loop flag goes off, but
// the stored loop range stays, ready for when the loop is switched on again.
TEST(editor, playing_from_a_cursor_switches_the_loop_off)
{
    editor_fixture f;
    f.e.player.loop_enabled = true;
    f.e.player.loop_start_time = 1.0;
    f.e.player.loop_duration = 2.0;
    f.e.selection = cursor{{}, f.p(1, 1.0), 0}; // 3 s
    const auto p = f.apply(update_playback_from_selection_action{}).player;
    EXPECT_EQ(p.start_time, 3.0);
    EXPECT_FALSE(p.loop_enabled);
    EXPECT_EQ(p.loop_start_time, 1.0);
    EXPECT_EQ(p.loop_duration, 2.0);
}

// A from greater than to describes a selection made backwards, with its start later than its end.
struct play_case
{
    const char* name;
    double from; // seconds of `start`
    double to;   // seconds of `end`
    bool selection_loop;
};

class play_from_time_selection : public testing::TestWithParam<play_case>
{
};

// Both directions span 1 s to 4 s, so playback starts at the earlier edge and a loop lasts 4 - 1 =
// 3 s. With selection looping off, the range of 0.25 and 0.5 set beforehand must stay as it is.
TEST_P(play_from_time_selection, uses_the_ordered_range)
{
    const auto& c = GetParam();
    editor_fixture f;
    f.e.player.selection_loop_enabled = c.selection_loop;
    f.e.player.loop_start_time = 0.25;
    f.e.player.loop_duration = 0.5;
    const auto s = at_seconds(f.items(), c.from);
    const auto e = at_seconds(f.items(), c.to);
    // In the backward cases both the start and the anchor are the later edge, so using either of
    // them unordered would start playback at 4 s.
    f.e.selection = time_selection{{}, s, e, s, 0};
    const auto p = f.apply(update_playback_from_selection_action{}).player;
    EXPECT_DOUBLE_EQ(p.start_time, 1.0);
    if (c.selection_loop) {
        EXPECT_TRUE(p.loop_enabled);
        EXPECT_DOUBLE_EQ(p.loop_start_time, 1.0);
        EXPECT_DOUBLE_EQ(p.loop_duration, 3.0);
    } else {
        EXPECT_FALSE(p.loop_enabled);
        EXPECT_EQ(p.loop_start_time, 0.25);
        EXPECT_EQ(p.loop_duration, 0.5);
    }
}

// The last argument turns the name field into the test's suffix, so the names have to be unique
// and valid as part of a test name.
INSTANTIATE_TEST_SUITE_P(cases, play_from_time_selection,
                         testing::Values(play_case{"forward_loop", 1.0, 4.0, true},
                                         play_case{"backward_loop", 4.0, 1.0, true},
                                         play_case{"forward_no_loop", 1.0, 4.0, false},
                                         play_case{"backward_no_loop", 4.0, 1.0, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Tracks a, b, c; a and b selected unless a case says otherwise.
struct toggle_case
{
    const char* name;
    std::vector<int> muted;    // 0 = a, 1 = b, 2 = c
    std::vector<int> selected; // the cursor's tracks
    int track;                 // -1: nil
    // Track indices left in the set after the toggle.
    std::vector<int> expected;
};

class toggle_mute_selection : public testing::TestWithParam<toggle_case>
{
};

// The group to change is the selection plus the given track. A given track's own state picks the
// direction; with a nil track the group is switched off if it is wholly on, and otherwise switched
// on. With a and c muted, b selected and c given, b and c go off and a remains.
TEST_P(toggle_mute_selection, toggles_the_selected_tracks)
{
    const auto& c = GetParam();
    arrangement_builder b;
    b.add_tracks(3);
    const auto set_of = [](const std::vector<int>& v) {
        track_id_set s;
        for (int i : v) {
            s = s.insert(track_n(static_cast<std::uint64_t>(i)));
        }
        return s;
    };
    editor e;
    // The three sets start out equal, so one expected list serves the mute, premute and solo
    // toggles.
    e.player.mute = set_of(c.muted);
    e.player.premute = set_of(c.muted);
    e.player.solo = set_of(c.muted);
    e.selection = cursor{set_of(c.selected), {}, 0};
    const uuid_for<track> id = c.track < 0 ? uuid_for<track>{} : track_n(c.track);
    EXPECT_EQ(update(e, toggle_mute_selection_action{id}, b.a).player.mute, set_of(c.expected));
    EXPECT_EQ(update(e, toggle_premute_selection_action{id}, b.a).player.premute,
              set_of(c.expected));
    EXPECT_EQ(update(e, toggle_solo_selection_action{id}, b.a).player.solo, set_of(c.expected));
}

// In given_track_muted_selected_too, b stays muted because it is neither selected nor given. In
// empty_selection_nil_track the group is empty, so nothing is toggled.
INSTANTIATE_TEST_SUITE_P(
    cases, toggle_mute_selection,
    testing::Values(toggle_case{"both_muted", {0, 1}, {0, 1}, -1, {}},
                    toggle_case{"one_muted", {0}, {0, 1}, -1, {0, 1}},
                    toggle_case{"given_track_muted", {0, 2}, {1}, 2, {0}},
                    toggle_case{"given_track_muted_selected_too", {0, 1, 2}, {0}, 2, {1}},
                    toggle_case{"given_track_unmuted", {}, {0}, 2, {0, 2}},
                    toggle_case{"empty_selection_nil_track", {1}, {}, -1, {1}}),
    [](const auto& info) { return std::string{info.param.name}; });

// There is no cursor to read tracks from here, so the toggle has to take t1 from the pick.
TEST(editor, toggles_over_a_region_selection_use_the_picks_tracks)
{
    editor_fixture f;
    f.e.selection = picks({make_pick(1, 1, f.t1, f.y, f.ry, 1, 2)});
    EXPECT_EQ(f.apply(toggle_mute_selection_action{}).player.mute, tracks_of({f.t1}));
}

TEST(editor, toggles_over_all_tracks)
{
    arrangement_builder b;
    b.add_tracks(3);
    editor e;
    // Two of three tracks are on, so without a given track the set is completed. Track 1 is on, so
    // giving it clears the set; track 2 is not muted, so giving it mutes the three tracks.
    e.player.solo = tracks_of({track_n(0), track_n(1)});
    EXPECT_EQ(update(e, toggle_solo_all_action{}, b.a).player.solo,
              tracks_of({track_n(0), track_n(1), track_n(2)}));
    EXPECT_EQ(update(e, toggle_solo_all_action{track_n(1)}, b.a).player.solo, track_id_set{});
    EXPECT_EQ(update(e, toggle_mute_all_action{track_n(2)}, b.a).player.mute,
              tracks_of({track_n(0), track_n(1), track_n(2)}));
    e.player.premute = tracks_of({track_n(7)});
    // The group is made of the arrangement's tracks. An empty arrangement has none, so the entry
    // for track 7 stays.
    EXPECT_EQ(update(e, toggle_premute_all_action{}, arrangement{}).player.premute,
              tracks_of({track_n(7)}));
}

TEST(editor, sync_after_an_edit_that_kept_tracks_and_items)
{
    editor_fixture f;
    f.e.selection = cursor{tracks_of({f.t0}), time_pos{section_n(9), 2, audio::beats_t{1.0}}, 0};
    arrangement renamed = f.a;
    renamed.meta.track_title = "other";
    // The arguments are arrangement and editor before the edit, then both after it. Only the title
    // differs, so the cursor comes back unchanged.
    const auto r = sync_editor(f.a, f.e, renamed, f.e);
    EXPECT_EQ(r, f.e);
}

TEST(editor, sync_after_a_track_move_renumbers_picks)
{
    editor_fixture f;
    f.e.selection = picks({pick_of(f.a, f.items(), 1, 1, 0)});
    arrangement moved = f.a;
    moved.track_order = {f.t1, f.t0};
    const auto r = sync_editor(f.a, f.e, moved, f.e);
    const auto& sel = std::get<region_selection>(r.selection);
    ASSERT_EQ(sel.regions.size(), 1u);
    // The pick is found by region and item index, which the move leaves alone. Its stored track
    // index has to follow t1 from 1 to 0.
    EXPECT_EQ(sel.regions.find({f.ry, 1})->track_index, 0u);
}

TEST(editor, sync_after_a_timeline_edit_refits_the_selection)
{
    editor_fixture f;
    const auto s = f.p(1, 1.0);
    const auto e = f.p(2, 2.0);
    f.e.selection = time_selection{tracks_of({f.t1}), s, e, s, 1};
    arrangement edited = f.a;
    edited.timeline.ids = {f.y, f.x};
    // Section y moves from item 1 to 0 and x from 2 to 1. Start, end and anchor follow their
    // sections and keep their beats.
    const auto r = sync_editor(f.a, f.e, edited, f.e);
    EXPECT_EQ(r.timeline.items.size(), 2u);
    const auto& ts = std::get<time_selection>(r.selection);
    EXPECT_EQ(ts.start, (time_pos{f.y, 0, audio::beats_t{1.0}}));
    EXPECT_EQ(ts.end, (time_pos{f.x, 1, audio::beats_t{2.0}}));
    EXPECT_EQ(ts.time_anchor, ts.start);

    // An edit that set a selection of its own keeps it.
    editor after = f.e;
    // It differs from the selection before the edit, so it counts as set by the edit and is kept,
    // even with item index 2 in a timeline of two items.
    after.selection = cursor{{}, f.p(2, 3.0), 0};
    EXPECT_EQ(sync_editor(f.a, f.e, edited, after).selection, after.selection);

    // A removed section's positions become nil.
    arrangement without_y = f.a;
    without_y.timeline.ids = {f.x, f.x};
    f.e.selection = cursor{{}, s, 0};
    EXPECT_EQ(std::get<cursor>(sync_editor(f.a, f.e, without_y, f.e).selection).time, time_pos{});
}

} // namespace
} // namespace osr::model
