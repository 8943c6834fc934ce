/*
 * Checks the operations that clear, copy, cut and delete a stretch of time, from a single lane up
 * to a whole arrangement. `clear_time` comes first, alone and through `lane_writer`; the later
 * tests show similar cuts across timeline items, where a repeated section is edited once per
 * placement. Positions are in beats but region durations in seconds, so the cases convert between
 * them. Identifiers for cut parts come from a random generator, and the tests compare generator
 * states to pin down how many are drawn and in what order.
 */
#include "osr/model/editor/time_edits.hpp"

#include "edit_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace osr::model {
namespace {

using namespace test;

constexpr double bpm = 120.0; // one beat is half a second

struct span
{
    double start; // beats
    double length;
    bool operator==(const span&) const = default;
};

// The start is already in beats, the duration is in seconds: 0.5 s * 120 / 60 gives 1 beat.
span span_of(const region& r)
{
    return {r.start_time, r.duration_raw * bpm / 60.0};
}

// `s` and `e` bound the cleared range in beats. `reported` lists the parts handed to the callback,
// `left` what stays on the lane, and `position` the index at which new content for the range
// belongs.
struct clear_case
{
    const char* name;
    span region;
    double s;
    double e;
    std::vector<span> reported;
    std::vector<span> left;
    std::size_t position;
};

TEST(clear_time, the_five_cases_at_their_thresholds)
{
    // Pieces of 0.009 beats are dropped, one of 0.011 is kept. A part too short to report is still
    // cleared: taking 1 to 1.009 out of a region from 0 to 4 leaves 0 to 1 and 1.009 to 4. The
    // position counts the regions left before the range, so it falls to 0 when the head is
    // dropped. The reversed range, 2 to 1, splits the region at 2 and removes nothing.
    const clear_case cases[] = {
        {"spans the range", {0, 4}, 1, 2, {{1, 1}}, {{0, 1}, {2, 2}}, 1},
        {"spans, head too short", {0, 4}, 0.009, 2, {{0.009, 1.991}}, {{2, 2}}, 0},
        {"spans, head just long enough",
         {0, 4},
         0.011,
         2,
         {{0.011, 1.989}},
         {{0, 0.011}, {2, 2}},
         1},
        {"spans, tail too short", {0, 4}, 1, 3.991, {{1, 2.991}}, {{0, 1}}, 1},
        {"spans, middle too short", {0, 4}, 1, 1.009, {}, {{0, 1}, {1.009, 2.991}}, 1},
        {"inside", {1, 1}, 0, 4, {{1, 1}}, {}, 0},
        {"inside, exactly the range", {1, 1}, 1, 2, {{1, 1}}, {}, 0},
        {"crosses the start", {0, 2}, 1, 4, {{1, 1}}, {{0, 1}}, 1},
        {"crosses the start, head too short", {0, 2}, 0.009, 4, {{0.009, 1.991}}, {}, 0},
        {"crosses the start, part too short", {0, 2}, 1.991, 4, {}, {{0, 1.991}}, 1},
        {"crosses the end", {1, 2}, 0, 2, {{1, 1}}, {{2, 1}}, 0},
        {"crosses the end, rest too short", {1, 2}, 0, 2.991, {{1, 1.991}}, {}, 0},
        {"crosses the end, part too short", {1, 2}, 0, 1.009, {}, {{1.009, 1.991}}, 0},
        {"after the range", {2, 1}, 0, 2, {}, {{2, 1}}, 0},
        {"ends where the range starts", {0, 1}, 1, 2, {}, {{0, 1}}, 1},
        {"a reversed range", {0, 4}, 2, 1, {}, {{0, 2}, {2, 2}}, 1},
    };
    for (const auto& c : cases) {
        util::random_engine engine;
        const auto r = make_region(region_n(1), c.region.start, c.region.length * 60.0 / bpm);
        std::vector<span> reported;
        const auto [l, position] =
            clear_time(engine, bpm, lane_from({r}), audio::beats_t{c.s}, audio::beats_t{c.e},
                       [&](std::size_t j, const region& part) {
                           // The lane holds a single region, so its index is 0 whichever part is
                           // reported.
                           EXPECT_EQ(j, 0u) << c.name;
                           reported.push_back(span_of(part));
                       });
        std::vector<span> left;
        for (const auto& x : l) {
            left.push_back(span_of(x));
        }
        // An ASSERT, because the loop below indexes `c.reported` by the size of `reported`. A
        // mismatch leaves the test and skips the remaining rows.
        ASSERT_EQ(reported.size(), c.reported.size()) << c.name;
        for (std::size_t k = 0; k < reported.size(); ++k) {
            EXPECT_NEAR(reported[k].start, c.reported[k].start, 1e-12) << c.name;
            EXPECT_NEAR(reported[k].length, c.reported[k].length, 1e-12) << c.name;
        }
        ASSERT_EQ(left.size(), c.left.size()) << c.name;
        for (std::size_t k = 0; k < left.size(); ++k) {
            EXPECT_NEAR(left[k].start, c.left[k].start, 1e-12) << c.name;
            EXPECT_NEAR(left[k].length, c.left[k].length, 1e-12) << c.name;
        }
        EXPECT_EQ(position, c.position) << c.name;
    }
}

TEST(clear_time, identifiers_of_parts_heads_and_tails)
{
    util::random_engine engine;
    const auto r = make_region(region_n(1), 0, 2.0);
    std::vector<region> reported;
    const auto [l, position] =
        clear_time(engine, bpm, lane_from({r}), audio::beats_t{1}, audio::beats_t{2},
                   [&](std::size_t, const region& part) { reported.push_back(part); });
    // The part draws first, then the tail; the head keeps its id.
    util::random_engine replay;
    // Replaying the draws on a second engine in the same initial state predicts the ids, so the
    // order of these two lines is part of what is tested.
    const auto part_id = util::random_uuid<region>(replay);
    const auto tail_id = util::random_uuid<region>(replay);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].id, part_id);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].id, r.id);
    EXPECT_EQ(l[1].id, tail_id);
    // The tail starts at beat 2, which is 1 s into the region, so it reads its buffer from there.
    EXPECT_EQ(l[1].buffer_start, 1.0);
    // Equal states mean that exactly these two draws were made.
    EXPECT_EQ(engine, replay);

    // A region removed whole is reported as it is.
    util::random_engine untouched;
    clear_time(untouched, bpm, lane_from({r}), audio::beats_t{-1}, audio::beats_t{5},
               [&](std::size_t, const region& whole) { EXPECT_EQ(whole, r); });
    // The range covers the region's beats 0 to 4 entirely; nothing is cut, so no identifier is
    // drawn.
    EXPECT_EQ(untouched, util::random_engine{});
}

TEST(clear_time, worked_two_beat_region_with_fades)
{
    util::random_engine engine;
    const auto r = make_region(region_n(1), 0, 1.0, 0.5, 0.5);
    region part;
    const auto [l, position] =
        clear_time(engine, bpm, lane_from({r}), audio::beats_t{1}, audio::beats_t{3},
                   [&](std::size_t, const region& p) { part = p; });
    // The cut at beat 1 splits the 1 s region into halves of 0.5 s. Each half loses the fade at
    // the cut edge and keeps the one at its outer edge.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].duration_raw, 0.5);
    EXPECT_EQ(l[0].fade_out_duration, 0.0);
    EXPECT_EQ(l[0].fade_in_duration, 0.5);
    EXPECT_EQ(part.start_time, 1.0);
    EXPECT_EQ(part.duration_raw, 0.5);
    EXPECT_EQ(part.buffer_start, 0.5);
    EXPECT_EQ(part.fade_in_duration, 0.0);
    EXPECT_EQ(part.fade_out_duration, 0.5);
    EXPECT_EQ(position, 1u);
}

TEST(clear_time, lanes_of_several_regions)
{
    util::random_engine engine;
    // Each region lasts 0.5 s, one beat, so they cover beats 0 to 1, 2 to 3 and 4 to 5.
    const lane three =
        lane_from({make_region(region_n(1), 0, 0.5), make_region(region_n(2), 2, 0.5),
                   make_region(region_n(3), 4, 0.5)});
    // Nothing ends after the start: unchanged, position at the end.
    auto [same, end] = clear_time(engine, bpm, three, audio::beats_t{5}, audio::beats_t{6});
    // The last region ends exactly at 5, where the range starts, and so counts as lying before it.
    EXPECT_EQ(same, three);
    EXPECT_EQ(end, 3u);
    // The middle region goes; the position is where the range's content belongs.
    auto [l, p] = clear_time(engine, bpm, three, audio::beats_t{1.5}, audio::beats_t{3.5});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].id, region_n(3));
    EXPECT_EQ(p, 1u);
    // An empty lane.
    auto [empty, zero] = clear_time(engine, bpm, lane{}, audio::beats_t{0}, audio::beats_t{1});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(zero, 0u);
}

// A lane_writer that works on a copy of the lane gives what one that writes
// the lane itself gives: the lanes, the positions and the draws.
TEST(lane_writer, a_copy_writes_what_the_lane_would)
{
    struct write
    {
        double s; // beats
        double e;
        double length; // seconds of the region put in at the position
    };
    // In beats the regions cover 0 to 1, 1 to 5, 6 to 7, 7 to 7.5 and 7.5 to 9.5, so some of them
    // touch without a gap.
    const lane five =
        lane_from({make_region(region_n(1), 0, 0.5), make_region(region_n(2), 1, 2.0, 0.5, 0.5),
                   make_region(region_n(3), 6, 0.5), make_region(region_n(4), 7, 0.25),
                   make_region(region_n(5), 7.5, 1.0)});
    // The writes of a row build on each other. In the splitting row, 2 to 3 is cleared and filled
    // with 0.5 s, one beat; 2.25 to 2.5 then cuts into that new region.
    const struct
    {
        const char* name;
        lane regions;
        std::vector<write> writes;
        bool draws; // identifiers for cut parts
    } cases[] = {
        {"into an empty lane, in order",
         lane{},
         {{0, 0.5, 0.25}, {1, 1.5, 0.25}, {2, 3, 0.5}},
         false},
        {"splitting a region that spans the range", five, {{2, 3, 0.5}, {2.25, 2.5, 0.125}}, true},
        {"over both edges and a whole region", five, {{0.25, 1.5, 0.5}, {5.5, 7.25, 0.25}}, true},
        {"past the lane's end and at its start",
         five,
         {{9, 10, 0.5}, {-1, 0.1, 0.5}, {0, 0, 0.0}},
         true},
        {"reversed and overlapping ranges",
         five,
         {{3, 2, 0.5}, {1, 6.5, 2.0}, {1.5, 2, 0.1}},
         true},
        {"many into one region's place",
         five,
         {{1, 1.2, 0.1}, {1.2, 1.4, 0.1}, {1.4, 1.6, 0.1}, {1.6, 1.8, 0.1}, {1.8, 2.0, 0.1}},
         true},
    };
    for (const auto& c : cases) {
        const shared_generator seeded{util::random_engine{7}};
        // Both runs start from the same generator state; `seeded` stays aside to tell whether
        // anything was drawn.
        shared_generator draws[2] = {seeded, seeded};
        lane results[2];
        std::vector<std::size_t> positions[2];
        for (int copy = 0; copy < 2; ++copy) {
            lane_writer writer(c.regions, copy == 1);
            // Ids from 100 up stay clear of regions 1 to 5 and repeat in both runs, so whole lanes
            // can be compared.
            std::uint64_t n = 100;
            for (const auto& w : c.writes) {
                const std::size_t p =
                    writer.clear_time(draws[copy], bpm, audio::beats_t{w.s}, audio::beats_t{w.e});
                positions[copy].push_back(p);
                // The index fits the lane as the clear has just left it, so the insert has to come
                // before the next clear.
                writer.insert(p, make_region(region_n(n++), w.s, w.length));
            }
            results[copy] = std::move(writer).finish();
        }
        EXPECT_EQ(results[1], results[0]) << c.name;
        EXPECT_EQ(positions[1], positions[0]) << c.name;
        EXPECT_EQ(draws[1].get(), draws[0].get()) << c.name;
        // Checks the rows themselves: if one marked as drawing used no identifiers, the comparison
        // above would say nothing about draws.
        EXPECT_EQ(draws[0].get() != seeded.get(), c.draws) << c.name;
    }
    // Nothing written: the lane given, not a copy of it.
    lane_writer idle(five, true);
    // Comparing identities is stricter than comparing contents, which a copy would pass as well.
    EXPECT_EQ(std::move(idle).finish().identity(), five.identity());
}

TEST(copy_time, parts_of_every_item_under_new_identifiers)
{
    edit_fixture f;
    const time_selection all{tracks_of({f.t0}), f.p(0, 0), f.p(2, 4), f.p(0, 0), 0};
    util::random_engine engine;
    const auto copy = copy_time(f.a, f.state, all, engine);
    ASSERT_EQ(copy.picks.size(), 2u); // the repeated section is copied twice
    EXPECT_EQ(copy.picks[0].item_index, 0u);
    EXPECT_EQ(copy.picks[1].item_index, 2u);
    EXPECT_NE(copy.picks[0].region_id, copy.picks[1].region_id);
    for (const auto& p : copy.picks) {
        // A copy gets a new id even when the region is taken whole, whereas clear_time reports
        // such a region under its own.
        EXPECT_NE(p.region_id, f.rx);
        EXPECT_EQ(p.track_id, f.t0);
        EXPECT_EQ(p.section_id, f.x);
        EXPECT_EQ(p.start.count(), 1.0);
        EXPECT_EQ(p.end.count(), 2.0);
        EXPECT_EQ(copy.regions.at(p.region_id).start_time, 1.0);
    }
    EXPECT_NE(engine, util::random_engine{});

    // The arrangement form only advances the generator.
    const auto [same, advanced] = copy_time(f.a, f.state, all);
    // The equality includes the drawn ids, so it needs the fixture's generator to start in the
    // same state as a default engine.
    EXPECT_EQ(same, copy);
    auto expected = f.a;
    expected.generator = engine;
    EXPECT_EQ(advanced, expected);
}

TEST(copy_time, starts_past_the_timeline_or_ends_past_it)
{
    edit_fixture f;
    util::random_engine engine;
    // The items have indices 0 to 2, so index 3 is the first past the timeline.
    const time_selection past{
        tracks_of({f.t0}), time_pos{f.x, 3, audio::beats_t{0}}, f.p(2, 4), {}, 0};
    EXPECT_TRUE(copy_time(f.a, f.state, past, engine).picks.empty());
    EXPECT_EQ(engine, util::random_engine{});
    // An end position past the items counts as 0 s: nothing.
    const time_selection open{
        tracks_of({f.t0}), f.p(0, 0), time_pos{f.x, 7, audio::beats_t{1}}, {}, 0};
    EXPECT_TRUE(copy_time(f.a, f.state, open, engine).picks.empty());

    // A missing section fails.
    auto broken = f.a;
    // Section `y` has no lane on `t0` and would add nothing to the copy, yet its absence is still
    // an error.
    broken.sections = broken.sections.erase(f.y);
    const time_selection all{tracks_of({f.t0}), f.p(0, 0), f.p(2, 4), {}, 0};
    EXPECT_THROW(copy_time(broken, f.state, all, engine), std::out_of_range);
}

TEST(cut_time, cuts_in_each_item_and_keeps_whole_regions_ids)
{
    edit_fixture f;
    // From beat 1.5 of item 0 to beat 1.5 of item 2 on track 0.
    const time_selection ts{tracks_of({f.t0}), f.p(0, 1.5), f.p(2, 1.5), f.p(0, 1.5), 0};
    // `rx` covers beats 1 to 2. Item 0 takes 1.5 to 2 and leaves 1 to 1.5; item 2 clears up to 1.5
    // and so finds just that head, half a beat or 0.25 s long.
    const auto [copy, a] = cut_time(f.a, f.state, ts);
    // Item 0 cuts the region's second half off under a new id; item 2 (the
    // same section) then removes the head whole, under its own id.
    ASSERT_EQ(copy.picks.size(), 2u);
    EXPECT_EQ(copy.picks[0].item_index, 0u);
    EXPECT_NE(copy.picks[0].region_id, f.rx);
    EXPECT_EQ(copy.picks[0].start.count(), 1.5);
    EXPECT_EQ(copy.picks[1].item_index, 2u);
    EXPECT_EQ(copy.picks[1].region_id, f.rx);
    EXPECT_EQ(copy.regions.at(f.rx).duration_raw, 0.25);
    EXPECT_TRUE(lane_of(a, f.x, f.t0).empty());
    // The section without a lane on that track gets an empty one.
    ASSERT_NE(a.sections.at(f.y).regions.find(f.t0), nullptr);
    EXPECT_TRUE(lanes_are_sound(a));
}

TEST(delete_time, clears_each_placement_of_a_repeated_section)
{
    edit_fixture f;
    // 0.9 s to 6.6 s: beats 1.8.. of item 0, ..1.2 of item 2.
    const auto a = delete_time(f.a, f.e, tracks_of({f.t0}), seconds{0.9}, seconds{6.6});
    // Both placements edit the same section: item 0 takes beats 1.8 to 2 off `rx` and item 2 those
    // from 1 to 1.2. What is left runs from 1.2 to 1.8, 0.6 beats or 0.3 s. The id survives
    // because the region is trimmed at its edges and not split.
    const auto l = lane_of(a, f.x, f.t0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].id, f.rx);
    EXPECT_NEAR(l[0].start_time, 1.2, 1e-12);
    EXPECT_NEAR(l[0].duration_raw, 0.3, 1e-12);
    // The other track and the later regions stay where they were.
    EXPECT_EQ(lane_of(a, f.y, f.t1), lane_of(f.a, f.y, f.t1));

    // An empty timeline changes nothing.
    editor empty = f.e;
    // The arrangement still has its items; what counts here is the editor's timeline state.
    empty.timeline = timeline_state{};
    EXPECT_EQ(delete_time(f.a, empty, tracks_of({f.t0}), seconds{0}, seconds{10}), f.a);
    // Nor does a range after the timeline.
    EXPECT_EQ(delete_time(f.a, f.e, tracks_of({f.t0}), seconds{9}, seconds{10}), f.a);
}

} // namespace
} // namespace osr::model
