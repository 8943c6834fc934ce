#include "osr/format/v1/load_txt.hpp"

#include "osr/format/v1/regex_instances.hpp"
#include "osr/format/v1/grammar.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;
using v1::load_txt;

// One region line; times in milliseconds.
struct region_spec
{
    std::string buffer_start = "0";
    std::string buffer_end = "1000";
    std::string loops = "1";
    std::string playlist = "1";
    std::string offset = "0";
    int overhang = 0;
    int file_sync = 0;
    int no_link = 0;
    int probability = 100;
    int group = 0;
};

std::string region_line(const region_spec& r)
{
    return "0, 1 " + r.buffer_start + " " + r.buffer_end + " " + r.loops + " 0 0.5 0.25 \"" +
           r.playlist + "\" " + std::to_string(r.probability) + " " + std::to_string(r.group) +
           " 0 0 " + std::to_string(r.overhang) + " " + std::to_string(r.file_sync) + " " +
           r.offset + " " + std::to_string(r.no_link) + ";\n";
}

// A block: the region-definition line, the soundfile line and the region
// lines. `path` is written as given (quotes included).
std::string block(int track, const std::string& path, int link,
                  const std::vector<region_spec>& regions = {}, const std::string& period = "0")
{
    std::string text =
        "0, regiondef " + std::to_string(track) + " " + std::to_string(regions.size() + 1) + ";\n";
    text += "0, 1 soundfile " + path + " " + period + " " + std::to_string(link) + " -0.5;\n";
    for (const auto& r : regions)
        text += region_line(r);
    return text;
}

// The header of a piece: rows[i] and start hold one number per section;
// pots[i] the eight weights of section i (4, 8, 16, 24, 32, 1, 2, 64 bars).
struct header_spec
{
    std::vector<std::string> rows = {"0"};
    std::string start = "1";
    std::vector<std::string> pots = {"1 0 0 0 0 0 0 0"};
    std::string tempo = "120";
};

std::string header(const header_spec& h)
{
    const std::size_t n = h.rows.size();
    std::string text = "0, sections " + std::to_string(n) + ";\n";
    text += "1, tempo " + h.tempo + ";\n";
    text += "2, arraylength " + std::to_string(n + 2) + ";\n";
    std::string labels;
    for (std::size_t i = 0; i < n; ++i)
        labels += (i ? " " : "") + std::to_string(i + 1);
    text += "3, " + (n ? labels : "0") + ";\n";
    for (const auto& row : h.rows)
        text += "4, " + row + ";\n";
    text += "5, St " + h.start + ";\n";
    text += "6, exits " + std::to_string(n + 1) + ";\n";
    text += "7, 0 4 8 16 24 32 1 2 64 Pot;\n";
    for (std::size_t i = 0; i < h.pots.size(); ++i)
        text += "8, " + std::to_string(i + 1) + " " + h.pots[i] + " 0;\n";
    return text;
}

class load_txt_test : public test::temp_dir_test
{
protected:
    // Through a file, as documents are read.
    v3::arrangement load(const std::string& text, std::uint64_t seed = 7)
    {
        const auto path = tmp / "song.txt";
        {
            std::ofstream out{path, std::ios::binary};
            out << text;
        }
        std::ifstream in{path, std::ios::binary};
        in.exceptions(std::ios::badbit);
        return load_txt(in, seed);
    }

    std::string error_of(const std::string& text)
    {
        try {
            load(text);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    static const v3::section& section_at(const v3::arrangement& a, std::size_t i)
    {
        return a.sections.at(a.section_order.at(i));
    }

    static std::vector<v3::region> regions(const v3::arrangement& a, std::size_t section,
                                           std::size_t track)
    {
        const auto* list = section_at(a, section).regions.find(a.track_order.at(track));
        if (!list)
            return {};
        return {list->begin(), list->end()};
    }

    static std::vector<double> starts(const std::vector<v3::region>& rs)
    {
        std::vector<double> out;
        for (const auto& r : rs)
            out.push_back(r.start_time.count());
        return out;
    }
};

// One section of 8 s at tempo 120.
const std::string one_section = header({});

TEST_F(load_txt_test, header_errors)
{
    const std::pair<std::string, std::string> cases[] = {
        // The start row always holds a number: no piece has no section.
        {header({.rows = {}, .start = "1", .pots = {}}), "bad probability matrix"},
        {header({.rows = {"0 1"}, .start = "1"}), "bad probability matrix"},
        {header({.rows = {"0"}, .start = "1 0"}), "bad probability matrix"},
        {header({.rows = {"0", "0"}, .start = "1 0", .pots = {"1 0 0 0 0 0 0 0"}}) + "x",
         "bad probability matrix"},
        {"0, sections 1;\n1, tempo 120;\n2, arraylength 4;\n", "invalid arraylength"},
        {"0, sections 1;\n1, tempo 120;\n2, arraylength 3;\n3, 1;\n4, 0;\n5, St 1;\n6, exits "
         "1;\n",
         "invalid exits"},
        {"0, sections 1;\n1, tempo 120;\n2, arraylength 3;\n3, 1;\n4, 0;\n5, St  1;\n",
         "Error parsing file, line: 5, St  1;"},
        {"0, sections 1;\n1, tempo 120;\n", "Error parsing file, line: "},
        {one_section + block(1, "a.wav", 0, {{.playlist = ""}}),
         "section playlist with 0 sections instead of 1 in line: 0, 1 0 1000 1 0 0.5 0.25 \"\" "
         "100 0 0 0 0 0 0 0;"},
        {one_section + "0, regiondef 1 x;\n", "Error parsing file, line: 0, regiondef 1 x;"},
        {header({.rows = {"0 0", "0 0"},
                 .start = "1 0",
                 .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}}) +
             block(1, "a.wav", 0, {{.playlist = "1"}}),
         "section playlist with 1 sections instead of 2 in line: 0, 1 0 1000 1 0 0.5 0.25 \"1\" "
         "100 0 0 0 0 0 0 0;"},
        {"0, sections 1;\n1, tempo 1e40;\n", "stof"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of(text), message) << text;
}

TEST_F(load_txt_test, bar_counts_from_the_pot_table)
{
    struct pot_case
    {
        std::string weights;
        double seconds; // at tempo 120
        std::string warning;
    };
    const pot_case cases[] = {
        {"0 0 5 0 5 0 0 0", 64.0, "warning ambiguous bar count for 'Section 1', chose 32"},
        {"0 7 0 0 0 7 0 0", 16.0, "warning ambiguous bar count for 'Section 1', chose 8"},
        {"0 9 0 0 0 3 0 0", 16.0, "warning ambiguous bar count for 'Section 1', chose 8"},
        {"0 0 0 0 0 0 0 4", 128.0, ""},
        {"0 0 0 0 0 0 0 0", 0.0, "warning no defined duration for: Section 1"},
    };
    for (const auto& c : cases) {
        test::log_capture log;
        // Overhanging, so that a section of 0 s holds it.
        const auto a =
            load(header({.pots = {c.weights}}) + block(1, "a.wav", 0, {{.overhang = 1}}));
        EXPECT_NEAR(section_at(a, 0).duration.count(), c.seconds, 1e-4) << c.weights;
        if (c.warning.empty())
            EXPECT_EQ(log.text(), "") << c.weights;
        else
            EXPECT_TRUE(log.contains(c.warning)) << c.weights << ": " << log.text();
    }
    // 64 beats at 120 bpm, in single precision, then times 60.
    const auto a = load(header({.pots = {"0 0 1 0 0 0 0 0"}}) + block(1, "a.wav", 0, {{}}));
    EXPECT_EQ(section_at(a, 0).duration.count(), 32.000001668930054);
    EXPECT_EQ(a.tempo, 120.0f);
}

TEST_F(load_txt_test, repeats_are_placed_cut_and_linked)
{
    // 4 bars at tempo 192: a section of 5 s.
    const std::string five = header({.tempo = "192"});
    const double section = 16.0f / 192.0f * 60.0;
    struct loop_case
    {
        region_spec spec;
        std::vector<double> starts;
        double last_duration;
        bool linked;
    };
    const loop_case cases[] = {
        {{.buffer_end = "2000", .loops = "3"}, {0, 2, 4}, section - 4.0, true},
        {{.buffer_end = "2000", .loops = "3", .overhang = 1}, {0, 2, 4}, 2.0, true},
        {{.buffer_end = "2000", .loops = "3", .no_link = 1}, {0, 2, 4}, section - 4.0, false},
        // The fourth would start past the end.
        {{.buffer_end = "2000", .loops = "9", .overhang = 1}, {0, 2, 4}, 2.0, true},
        // Loop count 0 counts as 1.
        {{.buffer_end = "2000", .loops = "0"}, {0}, 2.0, false},
        {{.buffer_start = "500",
          .buffer_end = "2500",
          .loops = "2",
          .offset = "100",
          .file_sync = 1},
         {0.6, 3.6},
         section - 3.6,
         true},
    };
    for (const auto& c : cases) {
        const auto a = load(five + block(1, "a.wav", 0, {c.spec}, "3000"));
        const auto rs = regions(a, 0, 0);
        ASSERT_EQ(rs.size(), c.starts.size()) << region_line(c.spec);
        for (std::size_t i = 0; i < rs.size(); ++i) {
            EXPECT_NEAR(rs[i].start_time.count(), c.starts[i], 1e-9);
            EXPECT_EQ(rs[i].linked_region_id, i > 0 && c.linked ? rs[0].id : region_id{});
        }
        EXPECT_NEAR(rs.back().duration.count(), c.last_duration, 1e-9) << region_line(c.spec);
    }

    const auto a = load(
        five +
        block(1, "a.wav", 0,
              {{.buffer_start = "250", .buffer_end = "1250", .probability = 40, .group = -2}}));
    const auto r = regions(a, 0, 0).at(0);
    EXPECT_EQ(r.probability, 40.0f);
    EXPECT_EQ(r.group, -2);
    EXPECT_EQ(r.buffer_start.count(), 0.25);
    EXPECT_EQ(r.duration.count(), 1.0);
    EXPECT_EQ(r.fade_in_duration.count(), 0.0005);
    EXPECT_EQ(r.fade_out_duration.count(), 0.00025);
    EXPECT_EQ(r.audio_id, a.audio_file_order.at(0));
}

TEST_F(load_txt_test, playlists_choose_the_sections)
{
    // Section 2 is entered but gets no region: its offset is past its end.
    const auto h = header(
        {.rows = {"0 1", "1 0"}, .start = "1 0", .pots = {"0 0 0 0 0 0 0 1", "0 0 0 0 0 1 0 0"}});
    const auto a = load(h + block(1, "a.wav", 0, {{.playlist = "1 1 1 1", .offset = "3000"}}));
    ASSERT_EQ(a.section_order.size(), 2u);
    EXPECT_EQ(regions(a, 0, 0).size(), 1u);
    EXPECT_TRUE(section_at(a, 1).regions.empty());

    // Nothing enters section 2 and it gets no region: it is left out.
    const auto b = load(header({.rows = {"0 0", "1 0"},
                                .start = "1 0",
                                .pots = {"0 0 0 0 0 0 0 1", "0 0 0 0 0 1 0 0"}}) +
                        block(1, "a.wav", 0, {{.playlist = "1 1", .offset = "3000"}}));
    EXPECT_EQ(b.section_order.size(), 1u);
    EXPECT_EQ(b.sections.size(), 1u);
}

// The numbers of a playlist are what a search for "-?\\d+" finds, anything
// between them skipped.
TEST_F(load_txt_test, playlist_numbers_are_searched_for)
{
    const auto h = header({.rows = {"0 1 0", "0 0 1", "1 0 0"},
                           .start = "1 0 0",
                           .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}});
    const auto a = load(h + block(1, "a.wav", 0, {{.playlist = "a1b-0c--7 9"}}));
    EXPECT_EQ(regions(a, 0, 0).size(), 1u);
    EXPECT_TRUE(regions(a, 1, 0).empty());
    EXPECT_EQ(regions(a, 2, 0).size(), 1u);
    EXPECT_EQ(error_of(h + block(1, "a.wav", 0, {{.playlist = "1 0 2147483648"}})), "stoi");
    EXPECT_EQ(error_of(h + block(1, "a.wav", 0, {{.playlist = "1 0 -2147483649"}})), "stoi");
    EXPECT_EQ(
        regions(load(h + block(1, "a.wav", 0, {{.playlist = "0 0 -2147483648"}})), 2, 0).size(),
        1u);
}

TEST_F(load_txt_test, soundfiles_make_tracks)
{
    test::log_capture log;
    const auto a = load(one_section + block(1, "loops/bass.wav", 0, {{}}) +
                        block(2, "\"my loops/lead line.v2.wav\"", 0, {{}}) + "0, regiondef 3 0;\n" +
                        block(4, "loops/bass.wav", 0, {{}}));
    ASSERT_EQ(a.track_order.size(), 3u);
    const auto& bass = a.tracks.at(a.track_order[0]);
    const auto& lead = a.tracks.at(a.track_order[1]);
    const auto& again = a.tracks.at(a.track_order[2]);
    EXPECT_EQ(bass.name, "loops/bass");
    EXPECT_EQ(lead.name, "my loops/lead line.v2");
    EXPECT_EQ(again.name, "loops/bass");
    EXPECT_EQ(bass.panning, -0.5f);
    EXPECT_EQ(bass.gain, 1.0f);
    EXPECT_EQ(bass.audio_outputs, (persist::flex_vector<int>{0, 1}));

    ASSERT_EQ(a.audio_file_order.size(), 2u);
    EXPECT_EQ(a.audio_files.size(), 2u);
    EXPECT_EQ(a.audio_files.at(a.audio_file_order[0]), "loops/bass.wav");
    EXPECT_EQ(a.audio_files.at(a.audio_file_order[1]), "my loops/lead line.v2.wav");
    EXPECT_EQ(regions(a, 0, 0).at(0).audio_id, a.audio_file_order[0]);
    EXPECT_EQ(regions(a, 0, 2).at(0).audio_id, a.audio_file_order[0]);
    EXPECT_NE(regions(a, 0, 0).at(0).id, regions(a, 0, 2).at(0).id);
    EXPECT_EQ(log.text(), "warning duplicate soundfile track: loops/bass.wav\n");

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
    ASSERT_EQ(a.track_order.size(), 3u);
    const auto src = regions(a, 0, 0);
    const auto child = regions(a, 0, 1);
    ASSERT_EQ(src.size(), 2u);
    ASSERT_EQ(child.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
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
    EXPECT_EQ(s.section_probabilities, (probability_map{{section_id{}, 5.0f}}));

    // A section whose only way on was pruned keeps a lone way to the end:
    // section 1 has no region, section 3 is dead.
    const auto b =
        load(header({.rows = {"0 0 1", "0 0 1", "0 0 0"},
                     .start = "1 0 0",
                     .pots = {"1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0", "1 0 0 0 0 0 0 0"}}) +
             block(1, "a.wav", 0, {{.playlist = "0 1 0"}}));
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
    EXPECT_EQ(starts(regions(a, 0, 1)), (std::vector<double>{2.0, 3.5}));
    EXPECT_EQ(a.tracks.at(a.track_order[2]).name, "b");

    const auto b = load(one_section + block(1, "a.wav", 0, four) + block(2, "b.wav", 0, {{}}));
    ASSERT_EQ(b.track_order.size(), 4u);
    EXPECT_EQ(starts(regions(b, 0, 0)), (std::vector<double>{0.0}));
    EXPECT_EQ(starts(regions(b, 0, 1)), (std::vector<double>{2.0, 3.5}));
    EXPECT_EQ(starts(regions(b, 0, 2)), (std::vector<double>{2.5}));
    const auto& track = b.tracks.at(b.track_order[0]);
    for (std::size_t lane = 1; lane <= 2; ++lane) {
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

    util::random_engine e{5u};
    const auto s1 = util::random_uuid<v2::section_tag>(e);
    const auto s2 = util::random_uuid<v2::section_tag>(e);
    const auto audio_a = util::random_uuid<v3::audio_file_tag>(e);
    const auto track_a = util::random_uuid<v3::track_tag>(e);
    const auto r1 = util::random_uuid<v2::region_tag>(e);
    const auto r1b = util::random_uuid<v2::region_tag>(e);
    const auto r2 = util::random_uuid<v2::region_tag>(e);
    const auto r2b = util::random_uuid<v2::region_tag>(e);
    const auto audio_b = util::random_uuid<v3::audio_file_tag>(e);
    const auto track_b = util::random_uuid<v3::track_tag>(e);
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
    EXPECT_EQ(a.generator, e);

    const auto again = load(text, seed);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again.generator, a.generator);
    EXPECT_NE(load(text, seed + 1).section_order, a.section_order);
}

TEST_F(load_txt_test, sizes_the_input_cannot_hold_fail_before_allocating)
{
    EXPECT_EQ(error_of("0, sections 100000000;\n"), "too many sections: 100000000");
    EXPECT_EQ(error_of("0, sections 2049;\n"), "too many sections: 2049");
    // A count the lines could hold: the input ends first.
    EXPECT_EQ(error_of("0, sections 2048;\n1, tempo 120;\n2, arraylength 2050;\n"),
              "Error parsing file, line: ");
    // Endless sections at tempo 0 and a loop count of 2^64 - 1.
    EXPECT_EQ(error_of(header({.tempo = "0"}) + block(1, "a.wav", 0, {{.loops = "-1"}})),
              "too many regions: more than 262144");

    // A step of 0 places the region once, whatever the loop count.
    const auto a = load(one_section + block(1, "a.wav", 0, {{.loops = "-1", .file_sync = 1}}, "0"));
    EXPECT_EQ(regions(a, 0, 0).size(), 1u);
}

TEST_F(load_txt_test, overlong_lines_are_refused_before_matching)
{
    // Matched, this line would keep the matcher busy for seconds.
    std::string quoted;
    while (quoted.size() <= v1::max_line_length)
        quoted += "a\\";
    const auto message = error_of(one_section + block(1, "a.wav", 0, {{.playlist = quoted}}));
    EXPECT_EQ(message.rfind("Error parsing file, line too long: ", 0), 0u) << message;
    EXPECT_NE(message.find("(at most 4096)"), std::string::npos) << message;

    // Lines up to the bound are read.
    std::string playlist = "1";
    const auto fixed = region_line({.playlist = ""}).size() - 1;
    while (fixed + playlist.size() + 2 <= v1::max_line_length)
        playlist += " 0";
    const auto line = region_line({.playlist = playlist});
    ASSERT_LE(line.size() - 1, v1::max_line_length);
    ASSERT_GT(line.size() - 1, v1::max_line_length - 3);
    EXPECT_EQ(
        regions(load(one_section + block(1, "a.wav", 0, {{.playlist = playlist}})), 0, 0).size(),
        1u);
}

// A long bad line costs no more than its bound to refuse, and the message
// quotes only its beginning.
TEST_F(load_txt_test, bad_long_lines_fail_quoting_their_first_200_bytes)
{
    // Quotes and backslashes give the playlist many places to close; the
    // line fails only at its end.
    const auto playlist_of = [](std::size_t line_size) {
        std::string playlist(line_size - (region_line({.playlist = ""}).size() - 1), '\\');
        playlist[0] = '1';
        for (std::size_t i = 1; i < playlist.size(); i += 2)
            playlist[i] = '"';
        return playlist;
    };
    for (const std::size_t size : {200u, 201u, 4096u}) {
        const std::string playlist = playlist_of(size);
        std::string line = region_line({.playlist = playlist});
        line.pop_back();
        line.back() = 'x'; // in place of the semicolon
        ASSERT_EQ(line.size(), size);
        const auto message = error_of(one_section + block(1, "a.wav", 0) + "0, regiondef 2 2;\n" +
                                      "0, 1 soundfile b.wav 0 0 0;\n" + line + "\n");
        const std::string quoted = size <= 200 ? line : line.substr(0, 200) + "...";
        EXPECT_EQ(message, "Error parsing file, line: " + quoted) << size;
    }

    // A playlist too short for the sections, on a line past 200 bytes.
    std::string padded = region_line({.playlist = ""});
    const std::string::size_type at = padded.find(" 0 0 0 0 0 0 0;");
    padded.insert(at, 250, ' ');
    padded.pop_back();
    const auto message = error_of(one_section + "0, regiondef 1 2;\n" +
                                  "0, 1 soundfile a.wav 0 0 0;\n" + padded + "\n");
    EXPECT_EQ(message, "section playlist with 0 sections instead of 1 in line: " +
                           padded.substr(0, 200) + "...");
}

// A piece with every kind of block: a looped track linked to a child, a
// region overlapping the loop, unlinked repeats, a block without lines and
// a section that only loops to itself.
TEST_F(load_txt_test, fixture_piece)
{
    test::log_capture log;
    std::ifstream in{std::string{OSR_LEGACY_FIXTURES} + "/song.txt", std::ios::binary};
    const auto a = load_txt(in, 99);
    EXPECT_EQ(log.text(), "warning no defined duration for: Section 3\n");

    ASSERT_EQ(a.section_order.size(), 2u);
    const auto& s1 = section_at(a, 0);
    const auto& s2 = section_at(a, 1);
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
    EXPECT_EQ(regions(a, 1, 4).at(0).linked_region_id, regions(a, 1, 1).at(0).id);
}

TEST(parse_line, raises_with_the_line)
{
    const auto& g = v1::grammar();
    boost::smatch m;
    const std::string line = "0, sections 3;"; // the match points into it
    v1::parse_line(line, m, g.sections_line);
    EXPECT_EQ(m[1].str(), "3");
    try {
        v1::parse_line("0, sections x;", m, g.sections_line);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error parsing file, line: 0, sections x;");
    }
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
