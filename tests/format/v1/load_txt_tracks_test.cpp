// The tracks, lanes and links a legacy text import makes, and the
// arrangements it reads whole.
#include "osr/format/v1/load_txt.hpp"

#include "tests/format/v1/legacy_text.hpp"
#include "tests/support/log_capture.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;
using namespace osr::test::legacy_text;
using v1::load_txt;

TEST_F(load_txt_test, soundfiles_make_tracks)
{
    test::log_capture log;
    const auto a = load(one_section + block(1, "loops/bass.wav", 0, {{}}) +
                        block(2, "\"my loops/lead line.v2.wav\"", 0, {{}}) + "0, regiondef 3 0;\n" +
                        block(4, "loops/bass.wav", 0, {{}}));
    // Four blocks give three tracks: block 3 announces no lines, so it has no soundfile to make
    // one from.
    ASSERT_EQ(a.track_order.size(), 3u);
    const auto& bass = a.tracks.at(a.track_order[0]);
    const auto& lead = a.tracks.at(a.track_order[1]);
    const auto& again = a.tracks.at(a.track_order[2]);
    EXPECT_EQ(bass.name, "loops/bass");
    // Only the part from the last dot goes from the name, so .v2 and the directory stay. The
    // quotes around a path with spaces are not part of it.
    EXPECT_EQ(lead.name, "my loops/lead line.v2");
    EXPECT_EQ(again.name, "loops/bass");
    EXPECT_EQ(bass.panning, -0.5f);
    EXPECT_EQ(bass.gain, 1.0f);
    EXPECT_EQ(bass.audio_outputs, (persist::flex_vector<int>{0, 1}));

    // Blocks 1 and 4 name the same path and share one audio file, yet each has its own track, and
    // its regions have their own identifiers. The duplicate is logged, not refused.
    ASSERT_EQ(a.audio_file_order.size(), 2u);
    EXPECT_EQ(a.audio_files.size(), 2u);
    EXPECT_EQ(a.audio_files.at(a.audio_file_order[0]), "loops/bass.wav");
    EXPECT_EQ(a.audio_files.at(a.audio_file_order[1]), "my loops/lead line.v2.wav");
    EXPECT_EQ(regions(a, 0, 0).at(0).audio_id, a.audio_file_order[0]);
    EXPECT_EQ(regions(a, 0, 2).at(0).audio_id, a.audio_file_order[0]);
    EXPECT_NE(regions(a, 0, 0).at(0).id, regions(a, 0, 2).at(0).id);
    EXPECT_EQ(log.text(), "warning duplicate soundfile track: loops/bass.wav\n");

    // The text built here carries none of these, so they are what the importer fills in by itself.
    EXPECT_EQ(a.meta.artist_name, "Unknown");
    EXPECT_EQ(a.meta.track_title, "Untitled");
    EXPECT_EQ(a.beats_per_bar, 4);
    EXPECT_EQ(a.master_gain, 1.0f);
    EXPECT_EQ(a.master_panning, 0.0f);
}

TEST_F(load_txt_test, blocks_end_at_an_empty_line_or_the_end)
{
    const auto a = load(one_section + block(1, "a.wav", 0, {{}}) + "\n" +
                        block(2, "b.wav", 0, {{}}) + "garbage that is never read\n");
    EXPECT_EQ(a.track_order.size(), 1u);

    // The last line needs no line end, and CR ends lines too.
    std::string text = one_section + block(1, "a.wav", 0, {{}});
    text.pop_back();
    EXPECT_EQ(load(text).track_order.size(), 1u);
    std::string cr = one_section + block(1, "a.wav", 0, {{}});
    for (auto& c : cr)
        if (c == '\n')
            c = '\r';
    EXPECT_EQ(load(cr), load(one_section + block(1, "a.wav", 0, {{}})));
}

TEST_F(load_txt_test, child_tracks_receive_copies_of_their_sources)
{
    test::log_capture log;
    // Track 1 gives its regions to track 2; track 3 links back to track 1.
    const auto a =
        load(one_section + block(1, "src.wav", 2, {{.buffer_end = "1000", .loops = "2"}}) +
             block(2, "child.wav", -1) + block(3, "late.wav", 1, {{}}));
    // A source names its child by block number in the link field, and -1 marks the child, whose
    // block needs no region lines. The loop gives the source 1 s regions at 0 and 1 s.
    ASSERT_EQ(a.track_order.size(), 3u);
    const auto src = regions(a, 0, 0);
    const auto child = regions(a, 0, 1);
    ASSERT_EQ(src.size(), 2u);
    ASSERT_EQ(child.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // A copy keeps its times but takes a new identifier and the child's own audio. Both copies
        // link to src[0], not to src[i], since the second source region is itself a linked repeat.
        EXPECT_NE(child[i].id, src[i].id);
        EXPECT_EQ(child[i].audio_id, a.audio_file_order.at(1));
        EXPECT_EQ(child[i].linked_region_id, src[0].id);
        EXPECT_EQ(child[i].start_time, src[i].start_time);
        EXPECT_EQ(child[i].duration, src[i].duration);
    }
    // Read after the child: never copied.
    EXPECT_TRUE(log.contains("warning track 'late' linked to previous track: src"));
    EXPECT_EQ(regions(a, 0, 2).size(), 1u);

    test::log_capture own;
    const auto b =
        load(one_section + block(1, "src.wav", 2, {{}}) + block(2, "child.wav", -1, {{}}));
    EXPECT_TRUE(own.contains("warning child track should not have regions of its own"));
    // Its own region and the copy start together: the copy takes a lane.
    ASSERT_EQ(b.track_order.size(), 3u);
    EXPECT_EQ(regions(b, 0, 1).size(), 1u);
    EXPECT_EQ(regions(b, 0, 2).at(0).linked_region_id, regions(b, 0, 0).at(0).id);
}

// A link mark of 0 links nothing, even to a child block numbered 0.
TEST_F(load_txt_test, link_mark_zero_links_nothing)
{
    const auto a = load(one_section + block(1, "src.wav", 0, {{}}) + block(0, "child.wav", -1));
    ASSERT_EQ(a.track_order.size(), 2u);
    EXPECT_EQ(regions(a, 0, 0).size(), 1u);
    EXPECT_TRUE(regions(a, 0, 1).empty());
}

TEST_F(load_txt_test, dead_sections_are_pruned)
{
    // Section 2 loops only to itself, section 3 leads nowhere: both go, and
    // their weights from section 1 (3 and 2) end the form.
    const auto a =
        load(header({.rows = {"0 3 2", "0 1 0", "0 0 0"},
                     .start = "1 0 0",
                     .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}}) +
             block(1, "a.wav", 0, {{.playlist = "1 0 0"}}));
    ASSERT_EQ(a.section_order.size(), 1u);
    EXPECT_EQ(a.sections.size(), 1u);
    const auto& s = section_at(a, 0);
    EXPECT_EQ(s.name, "Section 1");
    EXPECT_EQ(s.start_probability, 1.0f);
    // The nil section_id stands for the end of the form. The lost weights add up under it, 3 + 2 =
    // 5, and weights of 0 get no entry.
    EXPECT_EQ(s.section_probabilities, (probability_map{{section_id{}, 5.0f}}));

    // A section whose only way on was pruned keeps a lone way to the end:
    // section 1 has no region, section 3 is dead.
    const auto b =
        load(header({.rows = {"0 0 1", "0 0 1", "0 0 0"},
                     .start = "1 0 0",
                     .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}}) +
             block(1, "a.wav", 0, {{.playlist = "0 1 0"}}));
    // Section 1 stays because the piece starts there, section 2 because it has a region though no
    // row leads to it. Each had its single weight of 1 on section 3, which now goes to the end.
    ASSERT_EQ(b.section_order.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(section_at(b, i).section_probabilities, (probability_map{{section_id{}, 1.0f}}));
    EXPECT_TRUE(section_at(b, 0).regions.empty());
}

TEST_F(load_txt_test, overlapping_regions_move_onto_lanes)
{
    // Section 1 of 8 s; regions 0-4, 2-3 and 3.5-5 s, then one at 2.5-3 s.
    const std::vector<region_spec> three = {
        {.buffer_end = "4000"},
        {.buffer_end = "1000", .offset = "2000"},
        {.buffer_end = "1500", .offset = "3500"},
    };
    auto four = three;
    four.push_back({.buffer_end = "500", .offset = "2500"});

    const auto a = load(one_section + block(1, "a.wav", 0, three) + block(2, "b.wav", 0, {{}}));
    ASSERT_EQ(a.track_order.size(), 3u);
    EXPECT_EQ(starts(regions(a, 0, 0)), (std::vector<double>{0.0}));
    // The region at 2 s overlaps the one from 0 to 4 s and opens lane 1. The one at 3.5 s overlaps
    // the first too, but lane 1 is free again from 3 s, so it joins there.
    EXPECT_EQ(starts(regions(a, 0, 1)), (std::vector<double>{2.0, 3.5}));
    EXPECT_EQ(a.tracks.at(a.track_order[2]).name, "b");

    const auto b = load(one_section + block(1, "a.wav", 0, four) + block(2, "b.wav", 0, {{}}));
    ASSERT_EQ(b.track_order.size(), 4u);
    EXPECT_EQ(starts(regions(b, 0, 0)), (std::vector<double>{0.0}));
    // Regions are placed by start time, not by the order written. The one from 2.5 to 3 s comes
    // third, finds both lanes taken and opens lane 2; the one at 3.5 s then fits the first free
    // lane, 1.
    EXPECT_EQ(starts(regions(b, 0, 1)), (std::vector<double>{2.0, 3.5}));
    EXPECT_EQ(starts(regions(b, 0, 2)), (std::vector<double>{2.5}));
    const auto& track = b.tracks.at(b.track_order[0]);
    for (std::size_t lane = 1; lane <= 2; ++lane) {
        // A lane is the same track under a new identifier, so with the identifier set back it must
        // compare equal.
        auto copy = b.tracks.at(b.track_order[lane]);
        EXPECT_NE(copy.id, track.id);
        copy.id = track.id;
        EXPECT_EQ(copy, track);
    }
    EXPECT_EQ(b.tracks.size(), 4u);

    // Touching is no overlap.
    const auto c = load(
        one_section +
        block(1, "a.wav", 0, {{.buffer_end = "2000", .offset = "2000"}, {.buffer_end = "2000"}}));
    EXPECT_EQ(c.track_order.size(), 1u);
    EXPECT_EQ(starts(regions(c, 0, 0)), (std::vector<double>{0.0, 2.0}));

    // Lane 1 is the same extra track in every section.
    const auto d = load(header({.rows = {"0 1", "1 0"},
                                .start = "1 0",
                                .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}}) +
                        block(1, "a.wav", 0,
                              {{.buffer_end = "2000", .playlist = "1 1"},
                               {.buffer_end = "1000", .playlist = "1 1", .offset = "500"}}));
    // Both sections need a second lane for the region from 0.5 to 1.5 s, yet together they add one
    // track, not two.
    ASSERT_EQ(d.track_order.size(), 2u);
    EXPECT_EQ(starts(regions(d, 0, 1)), (std::vector<double>{0.5}));
    EXPECT_EQ(starts(regions(d, 1, 1)), (std::vector<double>{0.5}));
}

// Every identifier is a draw of the seeded engine, in the order of reading.
TEST_F(load_txt_test, identifiers_are_the_seeded_draws)
{
    const std::string text =
        header({.rows = {"0 1", "0 0"},
                .start = "1 0",
                .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}}) +
        block(1, "a.wav", 0, {{.loops = "2", .playlist = "1 1"}}) +
        block(2, "b.wav", 0,
              {{.buffer_end = "500", .playlist = "1 0", .offset = "200"}, {.playlist = "1 0"}});
    const std::uint64_t seed = 0x1234567800000005ull;
    const auto a = load(text, seed);

    // Just the low 32 bits of the seed reach the engine: 0x1234567800000005 becomes 5. The draws
    // below are separate statements because their order is what is tested, and arguments of one
    // call could be evaluated in any order.
    util::random_engine e{5u};
    const auto s1 = util::random_uuid<v2::section_tag>(e);
    const auto s2 = util::random_uuid<v2::section_tag>(e);
    // Within a block the file and track are drawn first, then the regions section by section: both
    // repeats in section 1, then both in section 2.
    const auto audio_a = util::random_uuid<v3::audio_file_tag>(e);
    const auto track_a = util::random_uuid<v3::track_tag>(e);
    const auto r1 = util::random_uuid<v2::region_tag>(e);
    const auto r1b = util::random_uuid<v2::region_tag>(e);
    const auto r2 = util::random_uuid<v2::region_tag>(e);
    const auto r2b = util::random_uuid<v2::region_tag>(e);
    const auto audio_b = util::random_uuid<v3::audio_file_tag>(e);
    const auto track_b = util::random_uuid<v3::track_tag>(e);
    // Drawn in the order of the lines, before any sorting, so rb1 is the region at 0.2 s. The
    // lane's identifier comes once the regions have theirs.
    const auto rb1 = util::random_uuid<v2::region_tag>(e);
    const auto rb2 = util::random_uuid<v2::region_tag>(e);
    const auto lane_b = util::random_uuid<v3::track_tag>(e);

    EXPECT_EQ(a.section_order, (section_id_list{s1, s2}));
    EXPECT_EQ(a.audio_file_order, (persist::flex_vector<audio_file_id>{audio_a, audio_b}));
    EXPECT_EQ(a.track_order, (persist::flex_vector<track_id>{track_a, track_b, lane_b}));
    EXPECT_EQ(a.sections.at(s1).regions.at(track_a),
              (persist::flex_vector<v3::region>{regions(a, 0, 0).at(0), regions(a, 0, 0).at(1)}));
    EXPECT_EQ(regions(a, 0, 0).at(0).id, r1);
    EXPECT_EQ(regions(a, 0, 0).at(1).id, r1b);
    EXPECT_EQ(regions(a, 0, 0).at(1).linked_region_id, r1);
    EXPECT_EQ(regions(a, 1, 0).at(0).id, r2);
    EXPECT_EQ(regions(a, 1, 0).at(1).id, r2b);
    // The region at 0 s is sorted first and stays; the one at 0.2 s moves.
    EXPECT_EQ(regions(a, 0, 1).at(0).id, rb2);
    EXPECT_EQ(regions(a, 0, 2).at(0).id, rb1);
    // Equal engine states mean the load made exactly these 13 draws; one more or less would show
    // here even if the identifiers above matched.
    EXPECT_EQ(a.generator, e);

    const auto again = load(text, seed);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again.generator, a.generator);
    EXPECT_NE(load(text, seed + 1).section_order, a.section_order);
}

// A piece with every kind of block: a looped track linked to a child, a
// region overlapping the loop, unlinked repeats, a block without lines and
// a section that only loops to itself.
TEST_F(load_txt_test, fixture_piece)
{
    test::log_capture log;
    std::ifstream in{std::string{OSR_LEGACY_FIXTURES} + "/song.txt", std::ios::binary};
    const auto a = load_txt(in, 99);
    // The whole log is compared, so any other warning fails the test. Section 3 is named here and
    // then pruned, which leaves two sections.
    EXPECT_EQ(log.text(), "warning no defined duration for: Section 3\n");

    ASSERT_EQ(a.section_order.size(), 2u);
    const auto& s1 = section_at(a, 0);
    const auto& s2 = section_at(a, 1);
    // 8 bars are 32 beats; at 96 per minute that is 20 s, and 64 beats are 40 s. The division
    // stays in float and is widened before the factor 60, as the importer does, so the exact
    // comparison holds.
    EXPECT_EQ(s1.duration.count(), static_cast<double>(32.0f / 96.0f) * 60.0);
    EXPECT_EQ(s2.duration.count(), static_cast<double>(64.0f / 96.0f) * 60.0);
    EXPECT_EQ(s1.section_probabilities, (probability_map{{s2.id, 2.0f}, {section_id{}, 1.0f}}));
    EXPECT_EQ(s2.section_probabilities, (probability_map{{s1.id, 1.0f}, {section_id{}, 3.0f}}));
    EXPECT_EQ(s1.start_probability, 1.0f);

    // drum, its lane, bass, pad, its lane
    ASSERT_EQ(a.track_order.size(), 5u);
    const char* names[] = {"loops/drum loop", "loops/drum loop", "bass", "pad", "pad"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(a.tracks.at(a.track_order[i]).name, names[i]);
    EXPECT_EQ(a.audio_file_order.size(), 3u);

    // Four starts 2.5 s apart end at 7.5 in sections of 20 and 40 s alike, so the loop count stops
    // the repeats here, not the section end.
    EXPECT_EQ(starts(regions(a, 0, 0)), (std::vector<double>{0.0, 2.5, 5.0, 7.5}));
    EXPECT_EQ(starts(regions(a, 1, 0)), (std::vector<double>{0.0, 2.5, 5.0, 7.5}));
    EXPECT_EQ(starts(regions(a, 1, 1)), (std::vector<double>{1.0}));
    EXPECT_EQ(regions(a, 1, 1).at(0).probability, 80.0f);
    EXPECT_EQ(starts(regions(a, 0, 2)), (std::vector<double>{2.0, 6.0}));
    EXPECT_TRUE(regions(a, 0, 2).at(1).linked_region_id.is_nil());
    EXPECT_EQ(starts(regions(a, 0, 3)), (std::vector<double>{0.0, 2.5, 5.0, 7.5}));
    EXPECT_EQ(starts(regions(a, 1, 4)), (std::vector<double>{1.0}));
    const auto drum = regions(a, 0, 0);
    for (const auto& copy : regions(a, 0, 3)) {
        EXPECT_EQ(copy.linked_region_id, drum[0].id);
        EXPECT_EQ(copy.audio_id, a.audio_file_order[2]);
    }
    // The overlapping region is copied as well, and lands on the pad's own lane while linking to
    // the original on the drum's lane.
    EXPECT_EQ(regions(a, 1, 4).at(0).linked_region_id, regions(a, 1, 1).at(0).id);
}

TEST(build_track_table, copies_each_track_under_its_lanes)
{
    v3::track a;
    a.id = {1, 1};
    a.name = "a";
    a.panning = 0.25f;
    v3::track b;
    b.id = {2, 2};
    b.name = "b";
    // The second argument lists the extra lanes by the identifier of their track. a has two and b
    // none, so the table holds 2 + 2 = 4 entries.
    const auto table = v1::build_track_table({a, b}, {{a.id, {{3, 3}, {4, 4}}}});
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.at({2, 2}), b);
    for (const track_id lane : {track_id{3, 3}, track_id{4, 4}}) {
        auto copy = a;
        copy.id = lane;
        EXPECT_EQ(table.at(lane), copy);
    }
}

} // namespace
