/*
 * Runs each record upgrade step, 7 to 8, 8 to 9 and 9 to 10, on its own, with records built in
 * memory rather than read from JSON. The tests of the first step share one small arrangement from
 * v7_doc and check how times in beats become positions inside timeline items, or seconds. The
 * later steps are checked for the data they add and for what they carry over. The version number
 * of the input is expected to come out unchanged in each step.
 */
#include "osr/format/upgrade.hpp"

#include "support.hpp"

#include <cmath>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;

const section_id A = util::parse_uuid<v2::section_tag>(test::id_text('a'));
const section_id B = util::parse_uuid<v2::section_tag>(test::id_text('b'));
// v7_doc never adds this id to its sections, so a timeline naming it refers to nothing.
const section_id missing = util::parse_uuid<v2::section_tag>(test::id_text('c'));

// A lasts 16 beats and B 8, so the timeline {A, B} puts B at beat 16 and ends at beat 24. The
// tempo of 120 makes two beats a second.
v7::document_record v7_doc(section_id_list timeline, v4::selection selection = {})
{
    v7::document_record d;
    d.arrangement.bpm = 120.0;
    v7::section a;
    a.id = A;
    a.duration = 16.0;
    v7::section b;
    b.id = B;
    b.duration = 8.0;
    d.arrangement.sections = {a, b};
    d.arrangement.timeline.ids = std::move(timeline);
    d.editor.selection = std::move(selection);
    return d;
}

time_pos_record pos(std::uint64_t index, double beats)
{
    time_pos_record p;
    p.index = index;
    p.beats = beats;
    return p;
}

TEST(upgrade_v7_to_v8, cursor_positions_by_timeline_item)
{
    // Beat 20 is 4 beats into B, which starts at 16. A boundary belongs to the item starting
    // there, so 16 gives item 1 at 0. The end of the timeline, 24, and anything later fall back to
    // the zero position, while a negative time stays in item 0 with its sign.
    const std::pair<double, time_pos_record> cases[] = {
        {20.0, pos(1, 4.0)}, {16.0, pos(1, 0.0)}, {24.0, pos(0, 0.0)},
        {30.0, pos(0, 0.0)}, {0.0, pos(0, 0.0)},  {-4.0, pos(0, -4.0)},
    };
    for (const auto& [beats, expected] : cases) {
        v4::cursor c;
        c.time = beats;
        c.track_anchor = 3;
        const auto out = upgrade_v7_to_v8(v7_doc({A, B}, c));
        const auto& got = std::get<v8::cursor>(out.editor.selection);
        EXPECT_EQ(got.time, expected) << beats;
        EXPECT_EQ(got.track_anchor, 3);
    }
}

TEST(upgrade_v7_to_v8, time_selection_and_missing_sections)
{
    v4::time_selection t;
    t.start = 12.0;
    t.end = 20.0;
    t.time_anchor = 12.0;
    // The same section twice shows that the index counts timeline items, not sections: beat 20 is
    // 4 beats into the second A.
    const auto out = upgrade_v7_to_v8(v7_doc({A, A}, t));
    const auto& got = std::get<v8::time_selection>(out.editor.selection);
    EXPECT_EQ(got.start, pos(0, 12.0));
    EXPECT_EQ(got.end, pos(1, 4.0));
    EXPECT_EQ(got.time_anchor, pos(0, 12.0));

    // A missing section counts as 16 beats.
    v4::cursor c;
    c.time = 20.0;
    const auto m = upgrade_v7_to_v8(v7_doc({missing, B}, c));
    EXPECT_EQ(std::get<v8::cursor>(m.editor.selection).time, pos(1, 4.0));

    // An empty timeline puts everything at the zero position.
    const auto e = upgrade_v7_to_v8(v7_doc({}, t));
    EXPECT_EQ(std::get<v8::time_selection>(e.editor.selection).end, time_pos_record{});
}

TEST(upgrade_v7_to_v8, picks)
{
    v4::region_selection r;
    v4::timeline_pick in_item;
    in_item.region_id = util::parse_uuid<v2::region_tag>(test::id_text('1'));
    in_item.item_index = 1;
    in_item.start = 18.0;
    in_item.end = 14.0; // before its item's start
    v4::timeline_pick beyond = in_item;
    beyond.item_index = 5;
    // Both picks name the same region and stay apart because the item index is part of their key.
    r.regions = {in_item, beyond};
    const auto out = upgrade_v7_to_v8(v7_doc({A, B}, r));
    const auto& picks = std::get<v8::region_selection>(out.editor.selection).regions;
    ASSERT_EQ(picks.size(), 2u);
    // Item 1 starts at beat 16, so 18 becomes 2, and 14, which would be -2, is held at 0.
    const auto& p1 = picks.at({in_item.region_id, 1});
    EXPECT_EQ(p1.start, 2.0);
    EXPECT_EQ(p1.end, 0.0);
    // No item has index 5, yet the pick is kept, with both ends at 0.
    const auto& p5 = picks.at({in_item.region_id, 5});
    EXPECT_EQ(p5.start, 0.0);
    EXPECT_EQ(p5.end, 0.0);
}

TEST(upgrade_v7_to_v8, view_player_tracks_and_sections)
{
    auto d = v7_doc({A});
    d.version = {7, 2, 1};
    d.editor.view.pixels_per_b = 80.0;
    d.editor.player.loop_duration = 8.0;
    v3::track t;
    t.id = util::parse_uuid<v3::track_tag>(test::id_text('7'));
    t.audio_outputs = {2, 3};
    d.arrangement.tracks = {t};
    const auto out = upgrade_v7_to_v8(d);
    EXPECT_EQ(out.version, (version{7, 2, 1}));
    // 80 pixels a beat at two beats a second make 160 pixels a second; likewise the loop of 8
    // beats lasts 4 seconds.
    EXPECT_EQ(out.editor.view.pixels_per_s, 160.0);
    EXPECT_EQ(out.editor.view.waveform_zoom, 1.0);
    EXPECT_EQ(out.editor.player.loop_duration.count(), 4.0);
    const auto& nt = out.arrangement.tracks.at(t.id);
    EXPECT_EQ(nt.audio_outputs, (persist::flex_vector<int>{2, 3}));
    EXPECT_EQ(nt.audio_inputs, (persist::flex_vector<int>{0, 1}));
    for (const auto& s : out.arrangement.sections) {
        EXPECT_FALSE(s.bpm);
        EXPECT_FALSE(s.signature);
    }
}

TEST(upgrade_v7_to_v8, a_tempo_of_zero_still_gives_a_record)
{
    auto d = v7_doc({A, B}, v4::cursor{{}, 4.0, 0});
    d.arrangement.bpm = 0.0;
    const auto out = upgrade_v7_to_v8(d);
    EXPECT_EQ(std::get<v8::cursor>(out.editor.selection).time, time_pos_record{});
    // Zero, infinity and NaN are all accepted here; only a finite nonzero scale fails.
    EXPECT_TRUE(std::isinf(out.editor.view.pixels_per_s) ||
                std::isnan(out.editor.view.pixels_per_s) || out.editor.view.pixels_per_s == 0.0);
}

TEST(upgrade_v8_to_v9, the_id_comes_from_the_arrangement_generator)
{
    v8::document_record d;
    d.version = {8, 0, 0};
    const auto a = upgrade_v8_to_v9(d);
    const auto b = upgrade_v8_to_v9(d);
    EXPECT_EQ(a.arrangement.id.w0, 0xD094BB5C22AE9EF6ull);
    EXPECT_EQ(a.arrangement.id.w1, 0xE7E1FAEED5C31F78ull);
    EXPECT_EQ(util::uuid_to_string(a.arrangement.id), "6fe9ea22-c5bb-490d-87f1-3c5deeaf1e7e");
    // The stored generator must equal a default one moved on by four draws, so ids drawn later
    // continue after those draws instead of repeating them.
    util::random_engine four;
    four.discard(4);
    EXPECT_EQ(a.arrangement.generator, four);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.version, (version{8, 0, 0}));
}

TEST(upgrade_v9_to_v10, both_devices_bypassed)
{
    document_record_v9 d;
    d.version = {9, 0, 0};
    v8::section s;
    s.id = A;
    d.arrangement.sections = {s};
    d.editor.selection = v8::time_selection{};
    const auto out = upgrade_v9_to_v10(d);
    EXPECT_EQ(out.version, (version{9, 0, 0}));
    EXPECT_EQ(out.arrangement.sections, d.arrangement.sections);
    EXPECT_EQ(out.editor, d.editor);
    // Comparing whole maps means an additional value in either device fails the test too.
    const persist::map<std::string, double> bypass{{"global_bypass", 1.0}};
    EXPECT_EQ(out.arrangement.master_chain.equaliser.values, bypass);
    EXPECT_EQ(out.arrangement.master_chain.limiter.values, bypass);
}

} // namespace
