/*
 * Converts hand-built records one layout step at a time and compares the results with values
 * worked out by hand. Times go from seconds to beats with the document's tempo, then the section
 * sequence moves to the arrangement, section probabilities become a form, and beats per bar,
 * groups and grid division take their newer shapes. The generator stored in the record travels
 * along and supplies new ids, so its state is checked as closely as the data. The last test ties
 * the steps together by comparing the full conversion with the same steps called in sequence.
 */
#include "osr/format/upgrade.hpp"

#include "support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;

// One fixed id for each role, told apart by the letter passed to id_text. The typed ids keep a
// track from being used where a section is expected.
const section_id A = util::parse_uuid<v2::section_tag>(test::id_text('a'));
const section_id B = util::parse_uuid<v2::section_tag>(test::id_text('b'));
const section_id C = util::parse_uuid<v2::section_tag>(test::id_text('c'));
const track_id T = util::parse_uuid<v3::track_tag>(test::id_text('d'));
const region_id R = util::parse_uuid<v2::region_tag>(test::id_text('e'));
const audio_file_id F = util::parse_uuid<v3::audio_file_tag>(test::id_text('f'));

// Holds one section with one region. The fractions used are exact in binary, so at 120 beats per
// minute, where each second is two beats, the results can be compared with plain equality.
v3::document_record v3_doc(float tempo)
{
    v3::document_record d;
    d.arrangement.tempo = tempo;
    v3::region r;
    r.id = R;
    r.audio_id = F;
    r.group = 2;
    r.start_time = seconds_t{1.5};
    r.duration = seconds_t{0.25};
    r.buffer_start = seconds_t{0.5};
    r.fade_in_duration = seconds_t{0.125};
    r.fade_out_duration = seconds_t{0.0625};
    v3::section s;
    s.id = A;
    s.name = "verse";
    s.duration = seconds_t{8.0};
    s.start_probability = 0.25f;
    // B is named here and in the sequence below but has no section of its own, so the conversions
    // must carry ids they cannot resolve.
    s.section_probabilities = probability_map{}.set(B, 0.5f);
    s.regions = v3::lanes{}.set(T, persist::flex_vector<v3::region>{r});
    d.arrangement.sections = {s};
    d.arrangement.section_order = {A};
    // A appears twice, which shows that the sequence is kept as a list with its repeats and order.
    d.editor.timeline.ids = {A, B, A};
    d.editor.view.pixels_per_s = 160.0;
    d.editor.player.start_time = seconds_t{2.0};
    d.editor.player.loop_start_time = seconds_t{1.0};
    d.editor.player.loop_duration = seconds_t{4.0};
    d.saved_with_melvador_version = "build 7";
    return d;
}

TEST(upgrade_v3_to_v4, times_in_beats_lengths_in_seconds)
{
    auto in = v3_doc(120.0f);
    // A version that does not match the layout shows that the step copies the number and does not
    // set it to 4.
    in.version = {1, 0, 0};
    const auto out = upgrade_v3_to_v4(in);
    EXPECT_EQ(out.version, (version{1, 0, 0}));
    EXPECT_EQ(out.arrangement.bpm, 120.0);
    const auto& s = *out.arrangement.sections.find(A);
    // 8 s at 120 beats per minute are 8 × 120 / 60 = 16 beats.
    EXPECT_EQ(s.duration, 16.0);
    EXPECT_EQ(s.name, "verse");
    EXPECT_EQ(s.start_probability, 0.25f);
    EXPECT_EQ(s.section_probabilities, in.arrangement.sections.find(A)->section_probabilities);
    const auto& r = s.regions.find(T)->at(0);
    EXPECT_EQ(r.start_time, 3.0);
    // Positions change to beats, but the region's length, buffer start and fades stay in seconds:
    // the start goes from 1.5 to 3.0 while the length remains 0.25.
    EXPECT_EQ(r.duration_raw.count(), 0.25);
    EXPECT_EQ(r.buffer_start.count(), 0.5);
    EXPECT_EQ(r.fade_in_duration.count(), 0.125);
    EXPECT_EQ(r.fade_out_duration.count(), 0.0625);
    EXPECT_EQ(r.group, 2);
    EXPECT_EQ(r.audio_id, F);
    // A scale goes the other way from a time: 160 pixels per second at 2 beats per second are 160
    // / 2 = 80 pixels per beat.
    EXPECT_EQ(out.editor.view.pixels_per_b, 80.0);
    EXPECT_TRUE(out.editor.view.last_snap == placeholder{});
    EXPECT_EQ(out.editor.player.start_time, 4.0);
    EXPECT_EQ(out.editor.player.loop_start_time, 2.0);
    EXPECT_EQ(out.editor.player.loop_duration, 8.0);
    EXPECT_FALSE(out.editor.player.repeat);
    EXPECT_TRUE(out.editor.player.selection_loop_enabled);
    EXPECT_TRUE(out.editor.player.premute.empty());
    EXPECT_FALSE(out.editor.player.dynamic); // version 3's default travels
    EXPECT_EQ(out.editor.timeline.ids, in.editor.timeline.ids);
    EXPECT_EQ(out.editor.timeline.generator, in.editor.timeline.generator);
    EXPECT_EQ(out.saved_with_melvador_version, "build 7");
}

TEST(upgrade_v3_to_v4, tempo_edge_cases)
{
    // A tempo that is no whole number is used with the float's own value.
    const float odd = 93.3f;
    // The float is widened, not rounded to 93.3 as a double. The expected length multiplies before
    // it divides by 60, because the comparison is exact and another order could differ in the last
    // bit.
    auto out = upgrade_v3_to_v4(v3_doc(odd));
    EXPECT_EQ(out.arrangement.bpm, static_cast<double>(odd));
    EXPECT_EQ(out.arrangement.sections.find(A)->duration, (static_cast<double>(odd) * 8.0) / 60.0);

    // At tempo 0 every time becomes beat 0, and the scale divides by zero beats per second. The
    // result is infinity for 160 pixels and not a number for 0, and neither case throws.
    out = upgrade_v3_to_v4(v3_doc(0.0f));
    EXPECT_EQ(out.arrangement.sections.find(A)->duration, 0.0);
    EXPECT_EQ(out.editor.player.start_time, 0.0);
    EXPECT_TRUE(std::isinf(out.editor.view.pixels_per_b));
    auto zero_view = v3_doc(0.0f);
    zero_view.editor.view.pixels_per_s = 0.0;
    EXPECT_TRUE(std::isnan(upgrade_v3_to_v4(zero_view).editor.view.pixels_per_b));
}

TEST(upgrade_v3_to_v4, selection_keeps_its_alternative)
{
    const float tempo = 120.0f;
    v3::cursor c;
    c.tracks = {T};
    c.time = seconds_t{1.0};
    // The converter is called directly, with the tempo as its second argument. The alternatives
    // must keep their positions: cursor 0, time selection 1, region selection 2.
    auto got = converter<v4::selection, v3::selection>::apply(c, tempo);
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<v4::cursor>(got).time, 2.0);
    EXPECT_EQ(std::get<v4::cursor>(got).tracks, c.tracks);
    EXPECT_EQ(std::get<v4::cursor>(got).track_anchor, 0);

    v3::time_selection t;
    t.start = seconds_t{0.5};
    t.end = seconds_t{3.0};
    got = converter<v4::selection, v3::selection>::apply(t, tempo);
    ASSERT_EQ(got.index(), 1u);
    const auto& ts = std::get<v4::time_selection>(got);
    EXPECT_EQ(ts.start, 1.0);
    EXPECT_EQ(ts.end, 6.0);
    // Both anchors come out as zero instead of following the converted start, which is 1.0 here.
    EXPECT_EQ(ts.time_anchor, 0.0);
    EXPECT_EQ(ts.track_anchor, 0);

    v3::timeline_pick p;
    p.item_index = 2;
    p.track_index = 1;
    p.region_index = 3;
    p.track_id = T;
    p.section_id = A;
    p.region_id = R;
    p.audio_id = F;
    p.start = seconds_t{1.0};
    p.end = seconds_t{1.5};
    v3::region_selection rs;
    rs.regions = rs.regions.insert(p);
    got = converter<v4::selection, v3::selection>::apply(rs, tempo);
    ASSERT_EQ(got.index(), 2u);
    const auto& picks = std::get<v4::region_selection>(got).regions;
    ASSERT_EQ(picks.size(), 1u);
    // Version 4 looks picks up by region id together with item index. The 2 is the item_index set
    // above, so the lookup also proves that this value went into the key.
    const auto* q = picks.find(v4::pick_key{R, 2});
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->track_index, 1);
    EXPECT_EQ(q->region_index, 3u);
    EXPECT_EQ(q->track_id, T);
    EXPECT_EQ(q->section_id, A);
    EXPECT_EQ(q->audio_id, F);
    // 1.0 s and 1.5 s become beats 2 and 3, with the same factor as the cursor's time.
    EXPECT_EQ(q->start, 2.0);
    EXPECT_EQ(q->end, 3.0);
}

TEST(upgrade_v4_to_v5, editor_sequence_moves_to_the_arrangement)
{
    const auto in = upgrade_v3_to_v4(v3_doc(120.0f));
    const auto out = upgrade_v4_to_v5(in);
    // Only the id list moves. The generator that sat beside it remains in the editor's timeline,
    // as the next check shows.
    EXPECT_EQ(out.arrangement.timeline.ids, (section_id_list{A, B, A}));
    EXPECT_EQ(out.editor.timeline.generator, in.editor.timeline.generator);
    EXPECT_EQ(out.editor.view, in.editor.view);
    EXPECT_EQ(out.editor.player, in.editor.player);
    EXPECT_EQ(out.editor.selection, in.editor.selection);
    EXPECT_EQ(out.arrangement.sections, in.arrangement.sections);
    EXPECT_EQ(out.version, in.version);

    // A default record must pass without any section or sequence to work on, and it keeps the
    // version 4.0.0 it was built with.
    const auto empty = upgrade_v4_to_v5(v4::document_record{});
    EXPECT_TRUE(empty.arrangement.timeline.ids.empty());
    EXPECT_TRUE(empty.arrangement.sections.empty());
    EXPECT_TRUE(empty.arrangement.tracks.empty());
    EXPECT_EQ(empty.version, (version{4, 0, 0}));
}

document_record_v5 v5_doc()
{
    document_record_v5 d;
    d.arrangement.generator = util::random_engine(42u);
    v4::section a;
    a.id = A;
    a.start_probability = 0.25f;
    // C is a target without a section, and B's only target is the nil id. Both must survive the
    // move into the form.
    a.section_probabilities = probability_map{}.set(B, 0.5f).set(C, 1.0f);
    v4::section b;
    b.id = B;
    b.start_probability = 0.0f;
    b.section_probabilities = probability_map{}.set(section_id{}, 0.75f);
    d.arrangement.sections = {a, b};
    return d;
}

TEST(upgrade_v5_to_v6, one_form_from_the_sections)
{
    const auto in = v5_doc();
    const auto out = upgrade_v5_to_v6(in);
    ASSERT_EQ(out.arrangement.forms.size(), 1u);
    const auto& f = *out.arrangement.forms.begin();
    EXPECT_EQ(f.name, "form 001");
    EXPECT_EQ(out.arrangement.form_order, (persist::flex_vector<form_id>{f.id}));
    EXPECT_EQ(out.arrangement.current_form, f.id);
    // B's start probability of 0 is kept as an entry; it is not treated as absent.
    EXPECT_EQ(f.start_probabilities, probability_map{}.set(A, 0.25f).set(B, 0.0f));
    // The per-section maps become one map keyed by source and target: the entry for B inside A
    // turns into the pair A, B with 0.5.
    EXPECT_EQ(f.transition_probabilities,
              transition_map{}.set({A, B}, 0.5f).set({A, C}, 1.0f).set({B, section_id{}}, 0.75f));
    EXPECT_EQ(out.arrangement.sections.find(A)->regions, in.arrangement.sections.find(A)->regions);

    // The id comes from the stored generator: four outputs, version 4, variant 8.
    util::random_engine g = in.arrangement.generator;
    EXPECT_EQ(f.id, util::random_uuid<v6::form_tag>(g));
    util::random_engine four = in.arrangement.generator;
    // A random uuid takes four outputs of the engine, so skipping four must reach the state the
    // conversion stored back.
    four.discard(4);
    EXPECT_EQ(out.arrangement.generator, four);
    const std::string text = util::uuid_to_string(f.id);
    // In the 8-4-4-4-12 text, index 14 is the first digit of the third group, which holds the
    // version, and index 19 the first of the fourth, which holds the variant.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text[19], '8');
    EXPECT_EQ(upgrade_v5_to_v6(in), out);
    EXPECT_EQ(in, v5_doc()); // the input is left as it was
}

TEST(upgrade_v5_to_v6, document_without_sections_gets_an_empty_form)
{
    // Without sections there is still one form, set as current and listed in the order, so later
    // layouts can count on a current form.
    const auto out = upgrade_v5_to_v6(document_record_v5{});
    ASSERT_EQ(out.arrangement.forms.size(), 1u);
    const auto& f = *out.arrangement.forms.begin();
    EXPECT_TRUE(f.start_probabilities.empty());
    EXPECT_TRUE(f.transition_probabilities.empty());
    EXPECT_EQ(out.arrangement.current_form, f.id);
    EXPECT_EQ(out.arrangement.form_order.size(), 1u);
}

TEST(upgrade_v6_to_v7, signature_groups_and_edit_mode)
{
    v6::document_record in;
    in.version = {6, 1, 2};
    in.arrangement.beats_per_bar = 3;
    persist::flex_vector<v4::region> regions;
    // Covers no group, an ordinary group and a negative one.
    for (const std::int32_t g : {0, 2, -1}) {
        v4::region r;
        // Adding 10 keeps the value positive before the cast to unsigned and gives the distinct
        // ids 10, 12 and 9.
        r.id = region_id{static_cast<std::uint64_t>(g + 10), 1};
        r.group = g;
        r.start_time = 2.0;
        r.duration_raw = seconds_t{1.0};
        regions = regions.push_back(r);
    }
    v6::section s;
    s.id = A;
    s.duration = 12.0;
    s.regions = v4::lanes{}.set(T, regions);
    in.arrangement.sections = {s};
    in.editor.view.probability_mode = true;

    const auto out = upgrade_v6_to_v7(in);
    EXPECT_EQ(out.version, (version{6, 1, 2}));
    // Beats per bar becomes the upper number of the signature, and the lower is 4, so 3 beats give
    // 3/4.
    EXPECT_EQ(out.arrangement.signature, (signature_record{3, 4}));
    const auto& lane = *out.arrangement.sections.find(A)->regions.find(T);
    ASSERT_EQ(lane.size(), 3u);
    // Group 0 turns into a cleared flag. Other numbers set the flag and keep their value, the
    // negative one included.
    EXPECT_EQ(lane[0].group, (v7::region_group{false, 0}));
    EXPECT_EQ(lane[1].group, (v7::region_group{true, 2}));
    EXPECT_EQ(lane[2].group, (v7::region_group{true, -1}));
    // Gain and mute get neutral values, 1 and off, so a converted region sounds at its former
    // level.
    for (const auto& r : lane) {
        EXPECT_EQ(r.gain, 1.0f);
        EXPECT_FALSE(r.mute);
        EXPECT_EQ(r.start_time, 2.0);
        EXPECT_EQ(r.duration_raw.count(), 1.0);
    }
    EXPECT_EQ(out.editor.view.edit_mode, v7::region_edit_mode::probability);
    in.editor.view.probability_mode = false;
    EXPECT_EQ(upgrade_v6_to_v7(in).editor.view.edit_mode, v7::region_edit_mode::none);
}

TEST(upgrade_v6_to_v7, grid_division_table)
{
    struct row
    {
        std::int32_t g;
        std::int32_t div;
        bool tuplet;
    };
    // Rows follow one rule: take 4 × g, or 4 × g / 3 as a triplet when g divides by 3, go to the
    // nearest power of two and stay within 4 and 64. So 5 gives 20 and then 16, 13 gives 52 and
    // then 64, and 9 gives 12, a tie that falls to 8. Zero and negative values give plain 4.
    const row rows[] = {
        {std::numeric_limits<std::int32_t>::min(), 4, false},
        {-1, 4, false},
        {0, 4, false},
        {1, 4, false},
        {2, 8, false},
        {3, 4, true},
        {4, 16, false},
        {5, 16, false},
        {6, 8, true},
        {7, 32, false},
        {8, 32, false},
        {9, 8, true},
        {10, 32, false},
        {12, 16, true},
        {13, 64, false},
        {24, 32, true},
        {39, 64, true},
        {1000, 64, false},
        {999, 64, true},
        // 4 × g needs 34 bits: wrapped to 32 bits it would be divisible by 3.
        {std::numeric_limits<std::int32_t>::max(), 64, false},
        {std::numeric_limits<std::int32_t>::max() - 1, 64, true},
        {1 << 30, 64, false},
    };
    for (const auto& r : rows) {
        const auto got = grid_division_from_v6(r.g);
        EXPECT_EQ(got.div, r.div) << r.g;
        // A triplet is stored as the pair 2 and 3, and no tuplet as two zeros.
        const std::pair<std::int32_t, std::int32_t> tuplet =
            r.tuplet ? std::pair{2, 3} : std::pair{0, 0};
        EXPECT_EQ(got.tuplet, tuplet) << r.g;
    }
}

TEST(upgrade_v3_to_v9, runs_every_step_keeping_the_version)
{
    auto in = v3_doc(120.0f);
    in.version = {3, 2, 0};
    in.arrangement.generator = util::random_engine(7u);
    const auto out = upgrade_v3_to_v9(in);
    // The calls run from the innermost outwards, one per layout, and the full conversion must
    // equal them in every member.
    const auto by_steps = upgrade_v8_to_v9(upgrade_v7_to_v8(
        upgrade_v6_to_v7(upgrade_v5_to_v6(upgrade_v4_to_v5(upgrade_v3_to_v4(in))))));
    EXPECT_EQ(out, by_steps);
    EXPECT_EQ(out.version, (version{3, 2, 0}));
    EXPECT_EQ(out.arrangement.timeline.ids, (section_id_list{A, B, A}));
    EXPECT_EQ(out.arrangement.forms.size(), 1u);
    // Two draws: the form's id, then the arrangement's.
    util::random_engine eight(7u);
    // Each of the two ids takes four outputs, so the stored engine is 2 × 4 = 8 outputs past its
    // seed.
    eight.discard(8);
    EXPECT_EQ(out.arrangement.generator, eight);
}

} // namespace
