/*
 * Runs region edit actions against a small arrangement and checks both halves of the result: the
 * new arrangement, and the new editor with its selection. A test sets a selection on the fixture,
 * calls apply, which hands the fixture's state to update, and compares lanes, tracks, audio
 * entries and picks with what it started from. The last part repeats edits on a section that the
 * timeline shows twice, where one stored region answers to two picks.
 */
#include "osr/model/editor/region_edits.hpp"

#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace osr::model {
namespace {

using namespace test;

// Adds track names, audio paths and an audio cache to the base fixture, so that labels have text
// to show and inserted files have lengths. The numbers in the tests rest on these timings: section
// X runs at 120 bpm for 2 s, so 0.5 s is beat 1, and Y follows at 60 bpm, so 4.5 s on the timeline
// is beat 2.5 of Y.
struct region_edit_fixture : edit_fixture
{
    audio_cache cache = test_cache();

    region_edit_fixture()
    {
        a.tracks = a.tracks.update(t0, [](track t) {
            t.name = "Drums";
            return t;
        });
        a.tracks = a.tracks.update(t1, [](track t) {
            t.name = "Bass";
            return t;
        });
        // File 3 has a path ending in a slash, so its file name is empty; the insert tests also
        // use it as the file that is still loading.
        a.audio_files = a.audio_files.set(audio_n(1), "/audio/kick.wav")
                            .set(audio_n(2), "/audio/snare.wav")
                            .set(audio_n(3), "dir/");
        refresh();
    }

    // Const, and the result is not stored: two calls in a row both start from the fixture's state,
    // not from each other. A test that wants to go on from a result has to assign it back to f.a,
    // as the mute test does.
    std::pair<arrangement, editor> apply(edit_regions_action act) const
    {
        return update(a, e, std::move(act), cache, fixed_time);
    }

    static persist::array<uuid_for<audio_file_tag>> ids(std::initializer_list<std::uint64_t> ns)
    {
        std::vector<uuid_for<audio_file_tag>> v;
        for (auto n : ns) {
            v.push_back(audio_n(n));
        }
        return {v.begin(), v.end()};
    }
};

recorded_regions recording(std::uint64_t audio, std::initializer_list<recording_region> takes,
                           std::string path = "/rec/take.wav")
{
    (void)audio;
    return {persist::array<recording_region>(takes), std::move(path)};
}

// Labels come from the action and the arrangement alone, so an action may name a track that is not
// there: index -1 and index 2 of two tracks both read as a new track. An audio id without a path
// throws instead.
TEST(region_edit_labels, by_alternative)
{
    region_edit_fixture f;
    const auto& a = f.a;
    const auto ids = region_edit_fixture::ids;
    const recording_region on_both{audio_n(5), tracks_of({f.t1, f.t0}), 1.5, 1.0, 0.0};
    // Track 9 does not exist and adds no name to the label, yet this take's 3.25 s is the time
    // shown, even beside a take at 1.5 s.
    const recording_region gone{audio_n(5), tracks_of({track_n(9)}), 3.25, 1.0, 0.0};
    struct
    {
        edit_regions_action action;
        // Drag labels show an unsigned difference: an edge taken from 1 s to 0.25 s reads 0.75s. A
        // gain of 2 reads 20 * log10(2) = 6.02 dB, so a gain of 0 becomes -inf. Insert labels name
        // the first file and count the rest, duplicates included: ids 1, 2, 2 give 2 others.
        std::string label;
    } cases[] = {
        {add_track_after_selection_action{}, "Add new track"},
        {add_regions_action{ids({1}), 0, seconds{1.5}}, "Insert audio kick.wav in Drums at 1.50s"},
        {add_regions_action{ids({1, 2, 2}), 0, seconds{1.5}},
         "Insert audio kick.wav and 2 others in Drums at 1.50s"},
        {add_regions_row_action{ids({1, 2}), -1, seconds{1.5}},
         "Insert audio row kick.wav and 1 others in new track at 1.50s"},
        {add_regions_action{ids({3}), 2, seconds{0}}, "Insert audio  in new track at 0.00s"},
        {add_regions_audio_action{persist::array<audio_file_path>{"/x/hat.wav"}, 1, seconds{2}},
         "Insert audio hat.wav in Bass at 2.00s"},
        {add_regions_audio_row_action{{}, 1, seconds{2}}, "Attempt to insert no audio"},
        {add_recorded_regions_action{
             {recording(5, {on_both}), recording(5, {}), recording(5, {gone})}},
         "Insert recorded audio in Drums, Bass at 3.25s"},
        {add_recorded_regions_action{{recording(5, {gone})}}, "Insert recorded audio in  at 3.25s"},
        {add_recorded_regions_action{}, "Attempting to insert a recording into no tracks"},
        {change_region_group_for_selection_action{7, {}}, "Change region group for selection to 7"},
        {drag_region_probability_action{-20.0f, false, {}, {}},
         "Drag region probability by 20.00s"},
        {drag_region_gain_action{2.0f, false, {}, {}}, "Drag region gain by 6.02 dB"},
        {drag_region_gain_action{0.0f, false, {}, {}}, "Drag region gain by -inf dB"},
        {drag_region_fade_in_action{seconds{3}, seconds{1.5}, false, {}},
         "Drag region fade in by 1.50s"},
        {drag_region_fade_out_action{seconds{1}, seconds{2}, false, {}},
         "Drag region fade out by 1.00s"},
        {drag_region_start_action{seconds{1}, seconds{0.25}, false, {}},
         "Drag region start by 0.75s"},
        {drag_region_end_action{seconds{1}, seconds{1.25}, false, {}}, "Drag region end by 0.25s"},
        {split_regions_by_onsets{}, "Split selected regions by onsets"},
        {toggle_region_mute_selection_action{}, "Toggle mute for regions in selection"},
        {trim_region_start_to_selection{}, "Trim region start to selection"},
        {trim_region_end_to_selection{}, "Trim region end to selection"},
        {trim_region_to_selection{}, "Trim region to selection"},
        {group_selection_action{}, "Group selection"},
        {regroup_selection_action{}, "Regroup selection"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.action, a), c.label);
    }
    EXPECT_THROW(describe(add_regions_action{ids({9}), 0, seconds{0}}, a), std::out_of_range);
}

TEST(region_edits, add_track_after_the_selection)
{
    region_edit_fixture f;
    f.e.selection = cursor{tracks_of({f.t1}), f.p(0, 0), 1};
    auto [a, e] = f.apply(add_track_after_selection_action{});
    ASSERT_EQ(a.track_order.size(), 3u);
    EXPECT_EQ(track_selection(e.selection), tracks_of({a.track_order[2]}));

    f.e.selection = cursor{tracks_of({f.t0}), f.p(0, 0), 0};
    std::tie(a, e) = f.apply(add_track_after_selection_action{});
    EXPECT_EQ(a.track_order[0], f.t0);
    EXPECT_EQ(a.track_order[2], f.t1);
    EXPECT_EQ(track_selection(e.selection), tracks_of({a.track_order[1]}));

    // A cursor without tracks gives no place to insert after, so the new track goes to the end, at
    // index 2.
    f.e.selection = cursor{};
    std::tie(a, e) = f.apply(add_track_after_selection_action{});
    EXPECT_EQ(a.track_order[1], f.t1);
    EXPECT_EQ(track_selection(e.selection), tracks_of({a.track_order[2]}));
}

TEST(region_edits, inserts_one_file_per_track)
{
    region_edit_fixture f;
    const auto& ids = region_edit_fixture::ids;
    // Three files from track 1 of two: tracks 1, 2 (new) and 3 (new).
    auto [a, e] = f.apply(add_regions_action{ids({1, 2, 1}), 1, seconds{0.5}});
    ASSERT_EQ(a.track_order.size(), 4u);
    for (std::size_t t = 1; t < 4; ++t) {
        const auto l = lane_of(a, f.x, a.track_order[t]);
        ASSERT_EQ(l.size(), 1u) << t;
        // 0.5 s at X's 120 bpm is 0.5 * 120 / 60 = beat 1.0; start_time counts beats while
        // duration_raw counts seconds.
        EXPECT_EQ(l[0].start_time, 1.0);
        EXPECT_EQ(l[0].probability, 100.0f);
        EXPECT_EQ(l[0].buffer_start, 0.0);
    }
    EXPECT_EQ(lane_of(a, f.x, a.track_order[2])[0].duration_raw, 1.0);
    const auto& sel = std::get<region_selection>(e.selection);
    EXPECT_EQ(sel.regions.size(), 3u);
    for (const auto& p : sel.regions) {
        // The picks must describe the lanes as they are after the insert; an index taken earlier
        // could point at another region or past the end.
        EXPECT_EQ(lane_of(a, p.section_id, p.track_id).at(p.region_index).id, p.region_id);
    }

    // An index far past the end starts on one new track.
    std::tie(a, e) = f.apply(add_regions_action{ids({1}), 10, seconds{0.5}});
    ASSERT_EQ(a.track_order.size(), 3u);
    EXPECT_EQ(lane_of(a, f.x, a.track_order[2]).size(), 1u);

    // A file still loading takes its track but gets no region.
    std::tie(a, e) = f.apply(add_regions_action{ids({3, 1}), 0, seconds{0.5}});
    // File 3 uses up track 0, so file 1 still goes to track 1: skipping a file must not shift the
    // ones after it.
    EXPECT_EQ(lane_of(a, f.x, f.t0).size(), 1u); // only the fixture's region
    EXPECT_EQ(lane_of(a, f.x, f.t1).size(), 1u);

    // After the timeline's end nothing is inserted, but paths get entries.
    const auto [late, late_e] = f.apply(
        add_regions_audio_action{persist::array<audio_file_path>{"/new/one.wav"}, 0, seconds{9}});
    EXPECT_EQ(late.audio_files.size(), f.a.audio_files.size() + 1);
    EXPECT_EQ(late.sections, f.a.sections);
    EXPECT_EQ(late_e.selection, f.e.selection);
}

TEST(region_edits, inserts_a_row_on_one_track)
{
    region_edit_fixture f;
    const auto& ids = region_edit_fixture::ids;
    // Track 5 of two: four tracks appended. Kick (4 s) at 0.5 s, the loading
    // hat skipped without advancing, the snare at 4.5 s in item 1.
    const auto [a, e] = f.apply(add_regions_row_action{ids({1, 3, 2}), 5, seconds{0.5}});
    ASSERT_EQ(a.track_order.size(), 6u);
    const auto t5 = a.track_order[5];
    const auto in_x = lane_of(a, f.x, t5);
    const auto in_y = lane_of(a, f.y, t5);
    ASSERT_EQ(in_x.size(), 1u);
    ASSERT_EQ(in_y.size(), 1u);
    // The region keeps its full 4 s although X ends 1.5 s after the start: the section is chosen
    // by where a region begins, and the region is not shortened at the item's end.
    EXPECT_EQ(in_x[0].duration_raw, 4.0);
    // The kick ends at 0.5 + 4 = 4.5 s and Y begins at 2 s, which leaves 2.5 s, or 2.5 beats.
    EXPECT_EQ(in_y[0].start_time, 2.5); // 60 bpm
    EXPECT_EQ(in_y[0].duration_raw, 1.0);
    for (const auto& p : std::get<region_selection>(e.selection).regions) {
        EXPECT_EQ(p.track_index, 5u);
    }
    // Inserting over a region clears its overlapped part first.
    const auto [over, _] = f.apply(add_regions_row_action{ids({2}), 0, seconds{0.75}});
    // The old region covers 0.5 s to 1.0 s and the snare starts at 0.75 s, so the first 0.25 s
    // stays under the old id and the snare follows as a second region.
    const auto l = lane_of(over, f.x, f.t0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].id, f.rx);
    EXPECT_EQ(l[0].duration_raw, 0.25);
    EXPECT_TRUE(lanes_are_sound(over));
}

// A take is placed on each of its tracks that exists; an unknown one such as track 9 is ignored
// rather than created. At 2.5 s the take lies 0.5 s into Y, hence beat 0.5. The selection stays as
// it was, unlike after inserting files.
TEST(region_edits, inserts_recordings)
{
    region_edit_fixture f;
    const recording_region too_short{audio_n(7), tracks_of({f.t0}), 1.0, 0.004, 0.0};
    const recording_region on_both{audio_n(7), tracks_of({f.t0, f.t1, track_n(9)}), 2.5, 1.0, 0.25};
    auto [a, e] =
        f.apply(add_recorded_regions_action{{recording(7, {too_short, on_both}, "/rec/a.wav")}});
    EXPECT_EQ(lane_of(a, f.x, f.t0), lane_of(f.a, f.x, f.t0));
    for (const auto& t : {f.t0, f.t1}) {
        const auto l = lane_of(a, f.y, t);
        const auto it = std::find_if(l.begin(), l.end(),
                                     [](const region& r) { return r.audio_id == audio_n(7); });
        ASSERT_NE(it, l.end());
        EXPECT_EQ(it->start_time, 0.5);
        EXPECT_EQ(it->duration_raw, 1.0);
        EXPECT_EQ(it->buffer_start, 0.25);
    }
    EXPECT_EQ(a.audio_files.at(audio_n(7)), "/rec/a.wav");
    EXPECT_EQ(a.track_order, f.a.track_order);
    EXPECT_EQ(e.selection, f.e.selection);

    // Only a take too short: no region, the file still gets its entry.
    std::tie(a, e) = f.apply(add_recorded_regions_action{{recording(7, {too_short})}});
    EXPECT_EQ(a.sections, f.a.sections);
    EXPECT_EQ(a.audio_files.at(audio_n(7)), "/rec/take.wav");
}

// One decision holds for the whole selection: if a picked region is muted already, all become
// unmuted, otherwise all become muted.
TEST(region_edits, toggles_mute)
{
    region_edit_fixture f;
    const auto px = pick_of(f.a, f.items(), 0, 0, 0);
    const auto py = pick_of(f.a, f.items(), 1, 1, 0);
    f.e.selection = picks({px, py});
    auto [a, e] = f.apply(toggle_region_mute_selection_action{});
    EXPECT_TRUE(lane_of(a, f.x, f.t0)[0].mute);
    EXPECT_TRUE(lane_of(a, f.y, f.t1)[0].mute);
    EXPECT_EQ(lane_of(a, f.x, f.t0)[0].id, f.rx);
    EXPECT_EQ(std::get<region_selection>(e.selection).regions.size(), 2u);

    // One muted and one not: both unmuted.
    f.a = a;
    f.a.sections = f.a.sections.update(f.y, [&](section s) {
        s.regions = s.regions.update(f.t1, [](const lane& l) {
            return l.update(0, [](region r) {
                r.mute = false;
                return r;
            });
        });
        return s;
    });
    f.refresh();
    // The picks taken at the start still fit, because toggling kept each region's id and its place
    // in the lane.
    f.e.selection = picks({px, py});
    std::tie(a, e) = f.apply(toggle_region_mute_selection_action{});
    EXPECT_FALSE(lane_of(a, f.x, f.t0)[0].mute);
    EXPECT_FALSE(lane_of(a, f.y, f.t1)[0].mute);

    // A time selection toggles the parts inside it.
    region_edit_fixture g;
    // The region spans beats 1 to 2 and the selection starts at 1.5, so the region is split there:
    // the part before keeps its state, and the part after is muted and becomes the one selected
    // region.
    g.e.selection = time_selection{tracks_of({g.t0}), g.p(0, 1.5), g.p(0, 3), g.p(0, 1.5), 0};
    std::tie(a, e) = g.apply(toggle_region_mute_selection_action{});
    const auto l = lane_of(a, g.x, g.t0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_FALSE(l[0].mute);
    EXPECT_TRUE(l[1].mute);
    EXPECT_EQ(std::get<region_selection>(e.selection).regions.size(), 1u);

    // A cursor changes nothing.
    g.e.selection = cursor{tracks_of({g.t0}), g.p(0, 1.5), 0};
    EXPECT_EQ(g.apply(toggle_region_mute_selection_action{}), std::pair(g.a, g.e));
}

// Three outcomes in order: a time selection is left alone, a picked region without decoded audio
// is left alone, and a picked region with audio reaches the detector, which throws in a build
// without Python.
TEST(region_edits, onset_split_needs_a_detector)
{
    region_edit_fixture f;
    f.e.selection = time_selection{tracks_of({f.t0}), f.p(0, 0), f.p(0, 4), f.p(0, 0), 0};
    EXPECT_EQ(f.apply(split_regions_by_onsets{}), std::pair(f.a, f.e));
    // Audio not decoded: nothing.
    f.e.selection = picks({pick_of(f.a, f.items(), 0, 0, 0)});
    EXPECT_EQ(f.apply(split_regions_by_onsets{}), std::pair(f.a, f.e));
    // Decoded: the missing detector says so.
    f.a.sections = f.a.sections.update(f.x, [&](section s) {
        s.regions = s.regions.update(f.t0, [](const lane& l) {
            return l.update(0, [](region r) {
                r.audio_id = audio_n(1);
                return r;
            });
        });
        return s;
    });
    try {
        f.apply(split_regions_by_onsets{});
        // FAIL records the failure and returns from the test; it is not an exception, so the catch
        // below cannot swallow it.
        FAIL();
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "onset_detection: python not enabled!");
    }
}

} // namespace
} // namespace osr::model

#include "osr/model/editor/clipboard_edits.hpp"
#include "osr/model/editor/edit_selection.hpp"

namespace osr::model {
namespace {

using namespace test;

// Select-all over the fixture picks X's region in items 0 and 2.
struct repeated_fixture : region_edit_fixture
{
    repeated_fixture()
    {
        a.sections = a.sections.update(x, [&](section s) {
            s.regions = s.regions.update(t0, [](const lane& l) {
                return l.update(0, [](region r) {
                    r.audio_id = audio_n(1);
                    r.probability = 50.0f;
                    return r;
                });
            });
            return s;
        });
        refresh();
        e = update(a, e, select_all_regions_on_current_timeline{}).second;
    }

    const region& rx_now(const arrangement& arr) const { return lane_of(arr, x, t0).at(0); }
};

// Three picks stand for two stored regions: X's region in items 0 and 2, and Y's region in item 1.
// An edit that ran once per pick would act on X's region twice. The edits all start from the same
// selected state, since none of them changes the fixture.
TEST(repeated_section, select_all_then_edit)
{
    repeated_fixture f;
    const auto& sel = std::get<region_selection>(f.e.selection);
    ASSERT_EQ(sel.regions.size(), 3u);

    const auto [cut_a, cut_e] = update(f.a, f.e, cut_action{}, fixed_time);
    EXPECT_TRUE(lane_of(cut_a, f.x, f.t0).empty());
    EXPECT_TRUE(lane_of(cut_a, f.y, f.t1).empty());
    EXPECT_EQ(cut_e.clipboard.items.size(), 1u);

    const auto [muted, muted_e] = f.apply(toggle_region_mute_selection_action{});
    ASSERT_EQ(lane_of(muted, f.x, f.t0).size(), 1u);
    EXPECT_TRUE(f.rx_now(muted).mute);
    EXPECT_EQ(f.rx_now(muted).id, f.rx);
    EXPECT_TRUE(lanes_are_sound(muted));

    const auto [later, later_e] =
        f.apply(drag_region_start_action{seconds{1}, seconds{1.1}, true, f.e.selection});
    ASSERT_EQ(lane_of(later, f.x, f.t0).size(), 1u);
    // 0.1 s at 120 bpm is 0.2 beats, so beat 1 becomes 1.2; a second move would give 1.4.
    EXPECT_NEAR(f.rx_now(later).start_time, 1.2, 1e-12) << "moved once, not twice";
    EXPECT_EQ(f.rx_now(later).id, f.rx);

    const auto [longer, longer_e] =
        f.apply(drag_region_end_action{seconds{1}, seconds{1.25}, true, f.e.selection});
    ASSERT_EQ(lane_of(longer, f.x, f.t0).size(), 1u);
    // The length grows from 0.5 s by 0.25 s; applied once per pick it would reach 1.0 s.
    EXPECT_EQ(f.rx_now(longer).duration_raw, 0.75);

    const auto pick = pick_of(f.a, f.items(), 0, 0, 0);
    const auto [likelier, _1] =
        f.apply(drag_region_probability_action{70.0f, false, pick, f.e.selection});
    // 70 is the value the region ends with, not an amount added to its 50.
    EXPECT_EQ(f.rx_now(likelier).probability, 70.0f);
    const auto [louder, _2] = f.apply(drag_region_gain_action{2.0f, false, pick, f.e.selection});
    EXPECT_FLOAT_EQ(f.rx_now(louder).gain, 2.0f);
    const auto [faded, _3] =
        f.apply(drag_region_fade_in_action{seconds{1}, seconds{1.1}, false, f.e.selection});
    EXPECT_NEAR(f.rx_now(faded).fade_in_duration, 0.1, 1e-12);

    const auto [regrouped, _4] = f.apply(regroup_selection_action{});
    EXPECT_EQ(f.rx_now(regrouped).group.value, 1);
    EXPECT_EQ(lane_of(regrouped, f.y, f.t1).at(0).group.value, 1);
}

} // namespace
} // namespace osr::model
