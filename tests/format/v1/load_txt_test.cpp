/*
 * Exercises the text importer by building small documents, loading them and comparing the
 * arrangement, the warnings or the exact error text. The builders turn specs into lines, and a
 * test joins a header with blocks. load writes the text to a file and reads it back through
 * v1::load_txt; error_of wraps load to return the message. section_at, regions and starts then
 * look results up by position in the order lists, since identifiers are random draws.
 */
#include "osr/format/v1/load_txt.hpp"

#include "osr/format/v1/grammar.hpp"
#include "tests/format/v1/legacy_text.hpp"
#include "tests/support/log_capture.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace osr::test::legacy_text {

using namespace osr::format;

std::string region_line(const region_spec& r)
{
    // Fields are positional. The fixed 0.5 and 0.25 are the fades in milliseconds, read back as
    // 0.0005 and 0.00025 s. The playlist goes in unescaped, so tests can put quotes and
    // backslashes in it.
    return "0, 1 " + r.buffer_start + " " + r.buffer_end + " " + r.loops + " 0 0.5 0.25 \"" +
           r.playlist + "\" " + std::to_string(r.probability) + " " + std::to_string(r.group) +
           " 0 0 " + std::to_string(r.overhang) + " " + std::to_string(r.file_sync) + " " +
           r.offset + " " + std::to_string(r.no_link) + ";\n";
}

std::string block(int track, const std::string& path, int link,
                  const std::vector<region_spec>& regions, const std::string& period)
{
    // The count covers the soundfile line as well as the regions: two regions give a count of 3.
    std::string text =
        "0, regiondef " + std::to_string(track) + " " + std::to_string(regions.size() + 1) + ";\n";
    text += "0, 1 soundfile " + path + " " + period + " " + std::to_string(link) + " -0.5;\n";
    for (const auto& r : regions)
        text += region_line(r);
    return text;
}

std::string header(const header_spec& h)
{
    // Counts come from rows alone, while start and pots are written as given, so a spec with
    // mismatched sizes yields the malformed headers that header_errors needs.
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

// The default spec picks 4 bars: 16 beats at 120 per minute make the 8 s. Built at start-up, so
// other source files should not read it from their own static initialisers.
const std::string one_section = header({});

v3::arrangement load_txt_test::load(const std::string& text, std::uint64_t seed)
{
    const auto path = tmp / "song.txt";
    {
        // Binary mode keeps CR and LF as written, and the inner scope closes the stream, flushing
        // the text before it is read back.
        std::ofstream out{path, std::ios::binary};
        out << text;
    }
    std::ifstream in{path, std::ios::binary};
    // A read error then throws instead of passing for the end of input; reaching the end sets
    // eofbit and failbit, which stay silent.
    in.exceptions(std::ios::badbit);
    return v1::load_txt(in, seed);
}

std::string load_txt_test::error_of(const std::string& text)
{
    try {
        load(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

const v3::section& load_txt_test::section_at(const v3::arrangement& a, std::size_t i)
{
    return a.sections.at(a.section_order.at(i));
}

std::vector<v3::region> load_txt_test::regions(const v3::arrangement& a, std::size_t section,
                                               std::size_t track)
{
    const auto* list = section_at(a, section).regions.find(a.track_order.at(track));
    // find gives a null pointer for a track without regions in this section, which counts as an
    // empty list.
    if (!list)
        return {};
    return {list->begin(), list->end()};
}

std::vector<double> load_txt_test::starts(const std::vector<v3::region>& rs)
{
    std::vector<double> out;
    for (const auto& r : rs)
        out.push_back(r.start_time.count());
    return out;
}

} // namespace osr::test::legacy_text

namespace {

using namespace osr;
using namespace osr::format;
using namespace osr::test::legacy_text;
using v1::load_txt;

TEST_F(load_txt_test, header_errors)
{
    // Messages are compared whole. When the input ends early the quoted line is empty. The last
    // case goes past the float range (about 3.4e38), so its text is std::stof's, worded by the
    // standard library.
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
    // Columns stand for 4, 8, 16, 24, 32, 1, 2 and 64 bars of 4 beats. Weights on 16 and 32 choose
    // 32: 128 beats / 120 * 60 = 64 s. A second non-zero weight brings the warning even when it is
    // smaller, as with 9 against 3.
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
    // Compared exactly to pin the order of rounding: 64.0f / 120.0f is slightly above 8/15, and a
    // division in double would miss this value.
    EXPECT_EQ(section_at(a, 0).duration.count(), 32.000001668930054);
    EXPECT_EQ(a.tempo, 120.0f);
}

TEST_F(load_txt_test, repeats_are_placed_cut_and_linked)
{
    // 4 bars at tempo 192: a section of 5 s.
    const std::string five = header({.tempo = "192"});
    // Computed in float before the factor 60, as the importer does. The result lies about 1.5e-7
    // above 5, far more than the 1e-9 tolerance below, so a plain 5.0 would fail.
    const double section = 16.0f / 192.0f * 60.0;
    struct loop_case
    {
        region_spec spec;
        std::vector<double> starts;
        double last_duration;
        bool linked;
    };
    // A 2 s buffer repeats at 0, 2 and 4 s; the last is cut to the 1 s left unless overhang keeps
    // it whole. With file_sync the step is the 3 s period, and the first start is 0.5 s of buffer
    // start plus 0.1 s of offset: 0.6, then 3.6, cut to about 1.4 s.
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
            // Repeats link to the first placement, which itself keeps a nil link; no_link leaves
            // them nil as well.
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
    // Section 1 has 64 bars (128 s) and section 2 one bar (2 s), so an offset of 3 s fits just the
    // first. Surplus playlist numbers are ignored; too few is an error in header_errors.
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
    // The search finds 1, -0, -7 and 9: of the two dashes only the second touches the digits. 1
    // and -7 are non-zero and place a region, -0 does not, and 9 has no section.
    const auto a = load(h + block(1, "a.wav", 0, {{.playlist = "a1b-0c--7 9"}}));
    EXPECT_EQ(regions(a, 0, 0).size(), 1u);
    EXPECT_TRUE(regions(a, 1, 0).empty());
    EXPECT_EQ(regions(a, 2, 0).size(), 1u);
    // The numbers are read as 32-bit int: one step past either limit raises std::stoi's error,
    // while the lower limit itself is a plain non-zero entry.
    EXPECT_EQ(error_of(h + block(1, "a.wav", 0, {{.playlist = "1 0 2147483648"}})), "stoi");
    EXPECT_EQ(error_of(h + block(1, "a.wav", 0, {{.playlist = "1 0 -2147483649"}})), "stoi");
    EXPECT_EQ(
        regions(load(h + block(1, "a.wav", 0, {{.playlist = "0 0 -2147483648"}})), 2, 0).size(),
        1u);
}

TEST_F(load_txt_test, sizes_the_input_cannot_hold_fail_before_allocating)
{
    EXPECT_EQ(error_of("0, sections 100000000;\n"), "too many sections: 100000000");
    // Just past the limit. A row of 2049 weights takes at least 2 * 2049 - 1 = 4097 bytes, more
    // than the 4096 a line may have.
    EXPECT_EQ(error_of("0, sections 2049;\n"), "too many sections: 2049");
    // A count the lines could hold: the input ends first.
    EXPECT_EQ(error_of("0, sections 2048;\n1, tempo 120;\n2, arraylength 2050;\n"),
              "Error parsing file, line: ");
    // Endless sections at tempo 0 and a loop count of 2^64 - 1.
    EXPECT_EQ(error_of(header({.tempo = "0"}) + block(1, "a.wav", 0, {{.loops = "-1"}})),
              "too many regions: more than 262144");

    // A step of 0 places the region once, whatever the loop count.
    const auto a = load(one_section + block(1, "a.wav", 0, {{.loops = "-1", .file_sync = 1}}, "0"));
    // With file_sync the step is the period, 0 here, so repeats would otherwise pile up on one
    // start until the region limit.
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
    // Each step adds one number, so the line ends 0 or 1 bytes short of the bound; the surplus
    // zeros name no section.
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
        // The fixed part takes 46 bytes without its line end, so a line of 200 gets a playlist of
        // 154: a 1, then quotes and backslashes in turn.
        std::string playlist(line_size - (region_line({.playlist = ""}).size() - 1), '\\');
        playlist[0] = '1';
        for (std::size_t i = 1; i < playlist.size(); i += 2)
            playlist[i] = '"';
        return playlist;
    };
    // 200 is the longest line quoted whole, 201 the shortest that is cut, and 4096 the longest
    // that is matched at all.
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
    // The position just after the probability. 250 spaces there leave the line matching, so the
    // failure comes from the empty playlist and not from the grammar.
    const std::string::size_type at = padded.find(" 0 0 0 0 0 0 0;");
    padded.insert(at, 250, ' ');
    padded.pop_back();
    const auto message = error_of(one_section + "0, regiondef 1 2;\n" +
                                  "0, 1 soundfile a.wav 0 0 0;\n" + padded + "\n");
    EXPECT_EQ(message, "section playlist with 0 sections instead of 1 in line: " +
                           padded.substr(0, 200) + "...");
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

} // namespace
