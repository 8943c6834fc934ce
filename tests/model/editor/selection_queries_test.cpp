/*
 * Tests the functions that derive time ranges, item indices, tracks, tempo and signature from a
 * selection, and those that repair a selection after an edit. Many cases use three_items, whose
 * timeline is X, Y and X again, so a section id alone does not tell which item is meant. X plays
 * at 0.5 s per beat and Y at 1 s, with Y starting at 2 s and the second X at 6 s. Where sections
 * or the timeline are edited, the test changes a separate arrangement, builds a new state from it
 * with state_for and checks the old selection against that.
 */
#include "osr/model/editor/selection_queries.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace osr::model {
namespace {

using namespace test;

TEST(selection_queries, empty_region_selection)
{
    three_items f;
    const selection sel = region_selection{};
    EXPECT_EQ(time_pos_range(f.items(), sel), (std::pair{time_pos{}, time_pos{}}));
    // The nil position lies at the start of the first item.
    EXPECT_EQ(time_range(f.items(), sel), (std::pair{seconds{0.0}, seconds{0.0}}));
    // Without any items there is nothing to look the nil position up in, and the result is still
    // zero seconds.
    EXPECT_EQ(time_range(timeline_items{}, sel), (std::pair{seconds{0.0}, seconds{0.0}}));
    EXPECT_FALSE(can_render_selection(f.items(), sel));
    EXPECT_TRUE(track_selection(sel).empty());
    EXPECT_TRUE(section_selection(sel, f.state).empty());
}

TEST(selection_queries, region_selection_range_spans_earliest_start_and_latest_end)
{
    three_items f;
    const auto px = make_pick(0, 0, f.t0, f.x, f.rx, 1.0, 2.0);  // 0.5-1.0 s
    const auto py = make_pick(1, 1, f.t1, f.y, f.ry, 1.0, 2.0);  // 3.0-4.0 s
    const auto px2 = make_pick(2, 0, f.t0, f.x, f.rx, 1.0, 2.0); // 6.5-7.0 s
    // The picks are passed out of time order, so the range has to come from comparing positions:
    // the start is that of px, the end that of px2.
    const selection sel = picks({py, px2, px});
    const auto [s, e] = time_pos_range(f.items(), sel);
    EXPECT_EQ(s, f.p(0, 1.0));
    EXPECT_EQ(e, f.p(2, 2.0));
    EXPECT_EQ(time_range(f.items(), sel), (std::pair{seconds{0.5}, seconds{7.0}}));
    EXPECT_EQ(track_selection(sel), tracks_of({f.t0, f.t1}));
    // The result holds item indices, not section ids, so the two appearances of X count separately
    // as 0 and 2.
    EXPECT_EQ(sorted_section_selection(sel, f.state), (persist::flex_vector<std::size_t>{0, 1, 2}));
}

TEST(selection_queries, pick_outside_the_items_counts_as_nil_at_zero)
{
    three_items f;
    const auto inside = make_pick(1, 1, f.t1, f.y, f.ry, 1.0, 2.0);
    // There is no item 9. The pick counts as nil, which sorts ahead of the other pick's start and
    // pulls the range start down to nil, while the end still comes from the pick in item 1.
    const auto outside = make_pick(9, 1, f.t1, f.y, f.ry, 1.0, 2.0);
    const auto [s, e] = time_pos_range(f.items(), picks({inside, outside}));
    EXPECT_EQ(s, time_pos{});
    EXPECT_EQ(e, f.p(1, 2.0));
}

// One range in timeline seconds, and whether it is long enough to render.
struct render_case
{
    const char* name;
    double start;
    double end;
    bool renders;
};

class can_render : public testing::TestWithParam<render_case>
{
};

TEST_P(can_render, needs_a_millisecond)
{
    three_items f;
    const auto& c = GetParam();
    // The seconds are turned into beat positions first, so the limit is tested after a conversion:
    // in item 0, 1 ms is 0.002 beats.
    const auto s = at_seconds(f.items(), c.start);
    const auto e = at_seconds(f.items(), c.end);
    EXPECT_EQ(can_render_selection(f.items(), time_selection{{}, s, e, s, 0}), c.renders);
}

// The limit is inclusive: 0.5 to 0.501 renders, while 0.5 to 0.5009 is 0.9 ms and does not. The
// backwards range has a negative length, which must not be taken for its absolute value.
INSTANTIATE_TEST_SUITE_P(cases, can_render,
                         testing::Values(render_case{"exactly_1ms", 0.5, 0.501, true},
                                         render_case{"below_1ms", 0.5, 0.5009, false},
                                         render_case{"empty", 0.5, 0.5, false},
                                         render_case{"backwards", 1.0, 0.5, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(selection_queries, cursor_has_an_empty_range)
{
    three_items f;
    // Item 1 starts at 2 s and has beats of 1 s, so beat 2 lies at 4 s. A cursor is both start and
    // end of its range.
    const selection c = cursor{{}, f.p(1, 2.0), 0};
    EXPECT_EQ(time_range(f.items(), c), (std::pair{seconds{4.0}, seconds{4.0}}));
    EXPECT_FALSE(can_render_selection(f.items(), c));
}

TEST(selection_queries, not_a_number_cannot_render)
{
    three_items f;
    // Every ordered comparison with NaN is false, so a check that rejects lengths below the
    // minimum would let this one through. The check has to be one that NaN fails.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto s = f.p(0, 0.0);
    const auto e = f.p(0, nan);
    EXPECT_FALSE(can_render_selection(f.items(), time_selection{{}, s, e, s, 0}));
}

// The tracks of a region selection are those its picks name, however the
// picks' track positions and ids go together: a track at two positions, two
// tracks at one position, positions past those remembered, a nil track.
TEST(selection_queries, track_selection_of_picks_names_each_track_once)
{
    struct tracks_case
    {
        const char* name;
        std::vector<std::pair<std::size_t, uuid_for<track>>> picks; // position, id
    };
    std::vector<std::pair<std::size_t, uuid_for<track>>> many;
    // 200 positions share 70 ids, so track 0 turns up at positions 0, 70 and 140, and the expected
    // set ends with 70 entries.
    for (std::size_t t = 0; t < 200; ++t) {
        many.push_back({t, track_n(t % 70)});
    }
    const tracks_case cases[] = {
        {"one_track_at_two_positions", {{0, track_n(1)}, {5, track_n(1)}, {0, track_n(1)}}},
        {"two_tracks_at_one_position",
         {{0, track_n(1)}, {0, track_n(2)}, {64, track_n(3)}, {0, track_n(1)}}},
        {"positions_past_those_remembered", many},
        {"a_nil_track", {{0, uuid_for<track>{}}, {1, track_n(1)}, {0, uuid_for<track>{}}}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pick_table table;
        track_id_set expected;
        std::uint64_t region = 0;
        for (const auto& [position, id] : c.picks) {
            // Picks are keyed by region id and item index. All of these lie in item 0, so each
            // needs its own region id or it would collide with an earlier one.
            table = table.insert(make_pick(0, position, id, section_n(1), region_n(region++), 0, 1));
            // The set absorbs repeated ids. The nil id is inserted like the others, so a nil track
            // is expected in the result.
            expected = expected.insert(id);
        }
        EXPECT_EQ(track_selection(selection{region_selection{table}}), expected);
    }
}

TEST(selection_queries, track_selection_range_cases)
{
    arrangement_builder b;
    b.add_tracks(5);
    const auto& order = b.a.track_order.take(4); // A B C D; the fifth is "E"
    const auto A = track_n(0), B = track_n(1), C = track_n(2), D = track_n(3), E = track_n(4);
    // The result is the first and last index in the order, both inclusive. B is at 1 and D at 3,
    // so C falls inside the range without being selected.
    EXPECT_EQ(track_selection_range(order, tracks_of({D, B})),
              (std::pair<std::int64_t, std::int64_t>{1, 3}));
    // A track missing from the order gives {0, 0}, as does the empty set below. That reads the
    // same as a range over just the first track, so callers cannot tell them apart by the result.
    EXPECT_EQ(track_selection_range(order, tracks_of({E})),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(track_selection_range(order, tracks_of({})),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(track_selection_range(order, selection{cursor{tracks_of({A, C}), {}, 0}}),
              (std::pair<std::int64_t, std::int64_t>{0, 2}));
}

TEST(selection_queries, sorted_track_selection_cases)
{
    arrangement_builder b;
    b.add_tracks(3);
    const auto A = track_n(0), B = track_n(1), C = track_n(2);
    const auto X = track_n(7), Y = track_n(8);
    const auto& order = b.a.track_order;
    EXPECT_EQ(sorted_track_selection(cursor{tracks_of({C, A}), {}, 0}, order),
              (track_order_t{A, C}));
    // Two tracks that are both missing from the order come back as a single entry. Which of them
    // stays is left open, so the size alone is checked.
    EXPECT_EQ(sorted_track_selection(cursor{tracks_of({X, Y}), {}, 0}, order).size(), 1u);
    const auto mixed = sorted_track_selection(cursor{tracks_of({X, B}), {}, 0}, order);
    ASSERT_EQ(mixed.size(), 2u);
    // Tracks found in the order come first, and the unknown one follows them.
    EXPECT_EQ(mixed[0], B);
    EXPECT_EQ(mixed[1], X);
}

TEST(selection_queries, section_selection_cases)
{
    three_items f;
    const auto set_of = [](std::initializer_list<std::size_t> v) {
        item_index_set s;
        for (auto i : v) {
            s = s.insert(i);
        }
        return s;
    };
    const auto ts = [&](time_pos s, time_pos e) {
        return selection{time_selection{{}, s, e, s, 0}};
    };
    EXPECT_EQ(section_selection(cursor{{}, f.p(1, 0.5), 0}, f.state), set_of({1}));
    // Index 3 is one past the last item, so the cursor lies in no section.
    EXPECT_EQ(section_selection(cursor{{}, f.p(3, 0.0), 0}, f.state), set_of({}));
    // Both ends count: the item holding the end position is part of the set.
    EXPECT_EQ(section_selection(ts(f.p(0, 1.0), f.p(1, 1.0)), f.state), set_of({0, 1}));
    // An end beyond the timeline stops at the last item, a start beyond too gives just it.
    EXPECT_EQ(section_selection(ts(f.p(1, 1.0), f.p(7, 1.0)), f.state), set_of({1, 2}));
    EXPECT_EQ(section_selection(ts(f.p(5, 1.0), f.p(7, 1.0)), f.state), set_of({2}));
    // A default state has no items, so there is no last item to stop at and the set is empty.
    EXPECT_EQ(section_selection(ts(f.p(0, 0.0), f.p(2, 0.0)), timeline_state{}), set_of({}));
}

// Sections at tempo `bpms` (none: the arrangement's 100 bpm), all selected.
selection_bpm_result bpm_of(std::initializer_list<std::optional<double>> bpms)
{
    arrangement_builder b;
    b.a.bpm = 100.0;
    std::uint64_t n = 0;
    persist::flex_vector<uuid_for<section>> ids;
    for (const auto& bpm : bpms) {
        // Every tempo gets a section of its own, so equal tempos are compared across different
        // sections, not within one used twice.
        b.add_section(section_n(++n), 4.0, bpm);
        ids = ids.push_back(section_n(n));
    }
    b.a.timeline.ids = ids;
    const auto state = state_for(b.a);
    const auto first = pos(state.items, 0, 0.0);
    // The list must hold at least one tempo, since size() - 1 would wrap around on an empty
    // timeline.
    const auto last = pos(state.items, state.items.size() - 1, 1.0);
    return selection_bpm(b.a, state, time_selection{{}, first, last, first, 0});
}

TEST(selection_queries, selection_bpm_cases)
{
    // In these cases the first flag tells whether the selected sections agree, the second whether
    // the first of them sets its own tempo, and the number is the tempo of that first section.
    // Here 100, 90, 100 disagree and the first section takes its 100 from the arrangement, giving
    // {false, false, 100}.
    EXPECT_EQ(bpm_of({std::nullopt, 90.0, std::nullopt}),
              (selection_bpm_result{false, false, 100.0}));
    EXPECT_EQ(bpm_of({120.0, 120.0}), (selection_bpm_result{true, true, 120.0}));
    EXPECT_EQ(bpm_of({90.0, std::nullopt}), (selection_bpm_result{false, true, 90.0}));
    EXPECT_EQ(bpm_of({std::nullopt, std::nullopt}), (selection_bpm_result{true, false, 100.0}));
}

TEST(selection_queries, cursor_past_the_timeline_has_the_arrangement_tempo)
{
    three_items f;
    f.a.bpm = 97.0;
    const selection c = cursor{{}, f.p(3, 0.0), 0};
    // Index 3 holds no section, so the arrangement's values are reported: nothing disagrees and no
    // section sets its own.
    EXPECT_EQ(selection_bpm(f.a, f.state, c), (selection_bpm_result{true, false, 97.0}));
    EXPECT_EQ(selection_signature(f.a, f.state, c),
              (selection_signature_result{true, false, {4, 4}}));
}

TEST(selection_queries, selection_signature_compares_both_numbers)
{
    three_items f;
    f.a.sections = f.a.sections.update(f.y, [](section s) {
        // 3/4 differs from the 4/4 of X in the upper number alone, so comparing just the lower
        // ones would wrongly find them equal.
        s.signature = signature{3, 4};
        return s;
    });
    const auto s = f.p(0, 0.0);
    const auto e = f.p(1, 1.0);
    EXPECT_EQ(selection_signature(f.a, f.state, time_selection{{}, s, e, s, 0}),
              (selection_signature_result{false, false, {4, 4}}));
    // With the cursor in Y a single section is covered, so the result agrees with itself and
    // reports the section's own signature.
    const auto y = f.p(1, 0.0);
    EXPECT_EQ(selection_signature(f.a, f.state, cursor{{}, y, 0}),
              (selection_signature_result{true, true, {3, 4}}));
}

TEST(selection_queries, init_selection_reanchors_by_index)
{
    three_items f;
    // This id belongs to none of the items, so the index is all that can place the positions.
    // Index 1 takes on the id of Y and keeps its beat 0.5, while index 3 is past the end and
    // becomes nil.
    const uuid_for<section> stale = section_n(9);
    const time_pos start{stale, 1, audio::beats_t{0.5}};
    const time_pos end{stale, 3, audio::beats_t{1.0}};
    const auto r = init_selection(f.state, time_selection{tracks_of({f.t0}), start, end, start, 4});
    const auto& ts = std::get<time_selection>(r);
    EXPECT_EQ(ts.start, f.p(1, 0.5));
    EXPECT_EQ(ts.time_anchor, f.p(1, 0.5));
    EXPECT_EQ(ts.end, time_pos{});
    EXPECT_EQ(ts.track_anchor, 4);
    EXPECT_EQ(ts.tracks, tracks_of({f.t0}));

    // Region selections pass through untouched, even with a stale section id and an item index of
    // 5 in a timeline of three.
    const selection regions = picks({make_pick(5, 0, f.t0, stale, f.rx, 0, 1)});
    EXPECT_EQ(init_selection(f.state, regions), regions);
}

// A timeline of 12 items, section `s` at the given indices, filler elsewhere.
struct refind_case
{
    const char* name;
    std::size_t stored;
    std::vector<std::size_t> at;
    std::optional<std::size_t> expected;
};

class fix_selection_refind : public testing::TestWithParam<refind_case>
{
};

TEST_P(fix_selection_refind, nearest_item_of_the_section_wins_later_on_ties)
{
    const auto& c = GetParam();
    const auto s = section_n(1);
    const auto filler = section_n(2);
    arrangement_builder b;
    b.add_section(s, 4.0).add_section(filler, 4.0);
    std::vector<uuid_for<section>> ids(12, filler);
    for (auto i : c.at) {
        ids[i] = s;
    }
    b.a.timeline.ids = persist::flex_vector<uuid_for<section>>(ids.begin(), ids.end());
    const auto state = state_for(b.a);
    // The beat offset of 1.5 has to survive the move to another item, as only the index is
    // searched for anew.
    const time_pos stored{s, c.stored, audio::beats_t{1.5}};
    const auto r = std::get<cursor>(fix_selection(b.a, state, cursor{{}, stored, 0}));
    if (c.expected) {
        EXPECT_EQ(r.time, (time_pos{s, *c.expected, audio::beats_t{1.5}}));
    } else {
        EXPECT_EQ(r.time, time_pos{});
    }
}

// Distance is counted in items from the stored index. From 5, item 4 is one away and 7 is two
// away, so 4 wins; 4 and 6 are equally near, so the later one wins. The very large index keeps the
// search from stepping one item at a time from the stored position, which would take far too long.
// Index 12 is just past the last item, 11.
INSTANTIATE_TEST_SUITE_P(cases, fix_selection_refind,
                         testing::Values(refind_case{"same_index", 5, {5, 6}, 5},
                                         refind_case{"nearer_later", 5, {3, 7}, 7},
                                         refind_case{"tie_later_wins", 5, {4, 6}, 6},
                                         refind_case{"nearer_earlier", 5, {4, 7}, 4},
                                         refind_case{"gone", 5, {}, std::nullopt},
                                         refind_case{
                                             "stored_far_beyond_end", 1000000000000ull, {2, 9}, 9},
                                         refind_case{"stored_at_end", 12, {11}, 11}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(selection_queries, fix_selection_refinds_every_position_of_a_time_selection)
{
    three_items f;
    // Y moved from item 1 to item 0 and X to item 1.
    arrangement moved = f.a;
    // The order X, Y, X becomes Y, X, X. The start in Y has to go from index 1 to 0, while the end
    // stays at 2, because that item is still X even though another X now lies at 1.
    moved.timeline.ids = {f.y, f.x, f.x};
    const auto state = state_for(moved);
    const time_pos s{f.y, 1, audio::beats_t{1.0}};
    const time_pos e{f.x, 2, audio::beats_t{3.0}};
    const auto r = std::get<time_selection>(
        fix_selection(moved, state, time_selection{tracks_of({f.t1}), s, e, s, 1}));
    EXPECT_EQ(r.start, (time_pos{f.y, 0, audio::beats_t{1.0}}));
    EXPECT_EQ(r.end, (time_pos{f.x, 2, audio::beats_t{3.0}}));
    EXPECT_EQ(r.time_anchor, r.start);
    EXPECT_EQ(r.track_anchor, 1);
}

TEST(selection_queries, fix_region_selection_after_edits)
{
    three_items f;
    const auto px = pick_of(f.a, f.items(), 0, 0, 0);
    const auto py = pick_of(f.a, f.items(), 1, 1, 0);
    ASSERT_EQ(px.region_id, f.rx);
    ASSERT_EQ(py.region_id, f.ry);
    const auto sel = picks({px, py});

    // Unchanged arrangement: unchanged picks.
    EXPECT_EQ(fix_region_selection(f.a, f.items(), sel), sel);

    // The region of Y removed: its pick goes, the other stays.
    arrangement edited = f.a;
    edited.sections = edited.sections.update(f.y, [](section s) {
        s.regions = {};
        return s;
    });
    // The items must be rebuilt from the edited arrangement, as the fix looks regions up in both.
    const auto state = state_for(edited);
    const auto r = fix_region_selection(edited, state.items, sel);
    EXPECT_EQ(r.regions.size(), 1u);
    EXPECT_NE(r.regions.find({f.rx, 0}), nullptr);

    // The region of X moved later in its lane: the pick follows it.
    arrangement shifted = f.a;
    shifted.sections = shifted.sections.update(f.x, [&](section s) {
        // Lanes are persistent values: the region is copied out, changed, and set into a new lane
        // that replaces the old one. The region keeps its id, which is how the pick finds it
        // again.
        s.regions = s.regions.update(f.t0, [](lane l) {
            auto r0 = l[0];
            r0.start_time = 2.0;
            return l.set(0, r0);
        });
        return s;
    });
    const auto shifted_state = state_for(shifted);
    const auto moved = fix_region_selection(shifted, shifted_state.items, sel);
    ASSERT_NE(moved.regions.find({f.rx, 0}), nullptr);
    // The key is the same as before the edit, so the start shows that the pick's contents were
    // updated too.
    EXPECT_EQ(moved.regions.find({f.rx, 0})->start, audio::beats_t{2.0});
}

TEST(selection_queries, pick_found_in_another_item_leaves_no_stale_entry)
{
    three_items f;
    const auto px = pick_of(f.a, f.items(), 2, 0, 0);
    ASSERT_EQ(px.region_id, f.rx);
    // An empty section put before the last item shifts it to index 3 at the same time.
    const auto z = section_n(3);
    arrangement_builder b{f.a};
    // Item 2 is now z and the second X is item 3. As z is 0 beats long, the start time of that X
    // does not change, so time alone cannot tell the two items apart.
    b.add_section(z, 0.0).timeline({f.x, f.y, z, f.x});
    const auto state = state_for(b.a);
    const auto r = fix_region_selection(b.a, state.items, picks({px}));
    ASSERT_EQ(r.regions.size(), 1u);
    // The item index is part of the key, so the pick has to move to a new key. Changing just its
    // item_index field would leave it filed under index 2.
    EXPECT_EQ(r.regions.find({f.rx, 2}), nullptr);
    ASSERT_NE(r.regions.find({f.rx, 3}), nullptr);
    EXPECT_EQ(r.regions.find({f.rx, 3})->item_index, 3u);
}

TEST(selection_queries, fix_region_selection_tracks_follows_the_track_order)
{
    arrangement_builder b;
    b.add_tracks(3);
    const auto A = track_n(0), B = track_n(1), C = track_n(2);
    const auto s = section_n(1);
    const auto pa = make_pick(0, 0, A, s, region_n(1), 0, 1);
    const auto pc = make_pick(0, 2, C, s, region_n(3), 0, 1);
    const auto sel = picks({pa, pc});

    // C moved from index 2 to index 0.
    arrangement moved = b.a;
    // Picks are keyed without the track, so a new track order changes their track_index but not
    // the keys used to find them. In C, A, B the pick on C goes from 2 to 0 and the one on A from
    // 0 to 1.
    moved.track_order = {C, A, B};
    const auto r = fix_region_selection_tracks(moved, sel);
    EXPECT_EQ(r.regions.find({region_n(3), 0})->track_index, 0u);
    EXPECT_EQ(r.regions.find({region_n(1), 0})->track_index, 1u);

    // C deleted: its pick is gone.
    arrangement deleted = b.a;
    deleted.track_order = {A, B};
    // The track is taken out of both the order and the track table, so neither refers to it any
    // more.
    deleted.tracks = deleted.tracks.erase(C);
    const auto d = fix_region_selection_tracks(deleted, sel);
    EXPECT_EQ(d.regions.size(), 1u);
    EXPECT_EQ(d.regions.find({region_n(3), 0}), nullptr);
}

} // namespace
} // namespace osr::model
