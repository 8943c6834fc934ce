// The version-2 layout and its conversion to version 3.

#include "osr/format/upgrade.hpp"

#include "support.hpp"

#include "osr/format/json_input.hpp"
#include "osr/format/load_legacy_document.hpp"
#include "osr/format/record_readers.hpp"
#include "tests/support/log_capture.hpp"

#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;

// Texts that already parse as uuids. The conversion keeps such ids and draws nothing for them,
// while names like "bass" cost a draw, so the choice of id text decides the generator state a test
// expects.
const std::string uuid_a = "5a000000-0000-4000-8000-00000000000a";
const std::string uuid_b = "5b000000-0000-4000-8000-00000000000b";
const std::string region_1 = "e1000000-0000-4000-8000-000000000001";

// Runs the same route as a file would after its text is read: parse into a document, wrap it in
// the input archive, load the record. Nothing is caught here, so both parse and load errors reach
// the caller.
v2::document_record read_v2(const std::string& text)
{
    json_document doc;
    parse_json(std::string_view(text), doc);
    json_input ar(doc);
    v2::document_record r;
    load(ar, r);
    return r;
}

// The body is a bare member list without its own braces. The appended "}}" closes first the
// arrangement and then the document.
std::string with_arrangement(const std::string& body)
{
    return R"({"version": "2.0.0", "arrangement": {)" + body + "}}";
}

// The record is thrown away; only the message of the exception that read_v2 lets out is of
// interest.
std::string error_reading(const std::string& text)
{
    return test::error_of([&] { read_v2(text); });
}

TEST(v2_layout, defaults_and_editor_nesting)
{
    // With an empty arrangement and no editor, every value checked below comes from the record's
    // own defaults, which is why the arrangement can also be compared with a default-built one.
    const auto bare = read_v2(R"({"version": "2.1.0", "arrangement": {}})");
    EXPECT_EQ(bare.version, (version{2, 1, 0}));
    EXPECT_EQ(bare.arrangement, v2::arrangement{});
    EXPECT_EQ(bare.arrangement.tempo, 120.0f);
    EXPECT_EQ(bare.arrangement.beatsPerBar, 4);
    EXPECT_EQ(bare.editor.gridDivision, 1);
    EXPECT_EQ(bare.editor.viewportWidth, 1024);
    EXPECT_EQ(bare.editor.viewportHeight, 768);
    EXPECT_EQ(bare.editor.trackHeight, 192);
    EXPECT_EQ(bare.editor.widthMs, 8000.0);

    // The file nests editor values in sectionEditor and again in its transform, but the record is
    // flat: viewportWidth sits two levels down in the text and directly in the editor here.
    const auto e = read_v2(R"({"editor": {"currentView": 2, "currentTimeS": 9,
        "sectionEditor": {"currentSectionId": "intro", "gridDivision": 3,
            "transform": {"viewportWidth": 800, "trackHeight": 96, "widthMs": 4000,
                          "scroll": {"x": 10, "y": -20}},
            "currentTimeS": 1.5, "loopDurationS": 2, "loopIsEnabled": true,
            "loopStartTimeS": 2.5, "playbackMode": "dynamic"}}})")
                       .editor;
    EXPECT_EQ(e.currentView, 2);
    EXPECT_EQ(e.currentSectionId, "intro");
    EXPECT_EQ(e.gridDivision, 3);
    EXPECT_EQ(e.viewportWidth, 800);
    EXPECT_EQ(e.trackHeight, 96);
    EXPECT_EQ(e.widthMs, 4000.0);
    EXPECT_EQ(e.scroll, (v2::scroll_offset{10, -20}));
    EXPECT_EQ(e.currentTimeS, 1.5); // the one at the editor's level is not read
    EXPECT_TRUE(e.loopIsEnabled);
    EXPECT_EQ(e.playbackMode, "dynamic");
}

TEST(v2_layout, arrangement_members)
{
    // The raw string is interrupted to splice in real uuids, because region and bar count ids are
    // parsed as uuids. Track, section and section probability ids stay plain text, so "bass", "x"
    // and "y" load.
    const auto a = read_v2(with_arrangement(R"("tempo": 100, "beatsPerBar": 3,
        "soundfileNames": ["a.wav", "a.wav"],
        "regions": [{"id": ")" + region_1 + R"("}],
        "tracks": [{"id": "bass", "audioOutputs": []}, {"id": "bass", "audioOutputs": [2, 3]}],
        "sections": [{"id": "x", "endingProbability": {},
                      "sectionProbabilities": [{"id": "y", "probability": 0.5}],
                      "barCountProbabilities": [{"id": ")" +
                                            uuid_a + R"(", "count": 2.5, "probability": 1}]}],
        "unknown": [1, 2])"))
                       .arrangement;
    EXPECT_EQ(a.tempo, 100.0f);
    EXPECT_EQ(a.beatsPerBar, 3);
    // Names are kept as a list, not a set: the repeated "a.wav" stays twice, and so do the two
    // tracks that share the id "bass" below.
    EXPECT_EQ(a.soundfileNames, (persist::flex_vector<std::string>{"a.wav", "a.wav"}));
    ASSERT_EQ(a.regions.size(), 1u);
    // Regions are held in a container looked up by id rather than by position, so the single
    // element is reached through begin(). Only its id was given; the four checks after this show
    // the defaults of a sparse region.
    const auto& r = *a.regions.begin();
    EXPECT_EQ(r.probability, 0.0f);
    EXPECT_EQ(r.loopCount, 1);
    EXPECT_FALSE(r.hasGroup);
    EXPECT_EQ(r.startTimeMs, 0.0);
    ASSERT_EQ(a.tracks.size(), 2u);
    // An empty output list does not stay empty: it reads as the pair 0 and 1. Only a list with
    // entries, such as 2 and 3, replaces that pair.
    EXPECT_EQ(a.tracks[0].audioOutputs, (persist::flex_vector<int>{0, 1}));
    EXPECT_EQ(a.tracks[1].audioOutputs, (persist::flex_vector<int>{2, 3}));
    ASSERT_EQ(a.sections.size(), 1u);
    const auto& s = a.sections[0];
    EXPECT_EQ(s.probability, 0.0f); // absent: 0, as every other probability
    EXPECT_EQ(s.endingProbability.probability, 0.0f);
    EXPECT_EQ(s.sectionProbabilities[0].id, "y");
    EXPECT_EQ(s.barCountProbabilities[0].count, 2.5);

    // Arrays that are present but empty must give the same record as absent ones, so the result
    // equals a default arrangement.
    const auto empties =
        read_v2(with_arrangement(R"("regions": [], "tracks": [], "sections": [])")).arrangement;
    EXPECT_EQ(empties, v2::arrangement{});
}

TEST(v2_layout, errors)
{
    // Each pair is a document and a piece of the expected message. Two regions without an id both
    // get the nil uuid and so collide. An integer member refuses 4.0, and null is refused rather
    // than read as absent. Many members are optional, but a section probability needs its
    // probability and a bar count needs its id.
    const std::pair<std::string, std::string> cases[] = {
        {with_arrangement(R"("regions": [{}, {}])"),
         "duplicate ids? the region id 00000000-0000-0000-0000-000000000000 appears more than "
         "once"},
        {with_arrangement(R"("regions": [{"id": ""}])"), "invalid uuid"},
        {with_arrangement(R"("beatsPerBar": 4.0)"), "rapidjson internal assertion failure"},
        {with_arrangement(R"("tempo": null)"), "rapidjson internal assertion failure"},
        {with_arrangement(R"("sections": [{"name": null}])"),
         "rapidjson internal assertion failure"},
        {with_arrangement(R"("sections": [{"endingProbability": 0.5}])"),
         "rapidjson internal assertion failure"},
        {with_arrangement(R"("sections": [{"sectionProbabilities": [{"id": "x"}]}])"),
         "JSON Parsing failed - provided NVP (probability) not found"},
        {with_arrangement(
             R"("sections": [{"barCountProbabilities": [{"count": 1, "probability": 1}]}])"),
         "JSON Parsing failed - provided NVP (id) not found"},
        {with_arrangement(R"("soundfileNames": [1])"), "rapidjson internal assertion failure"},
        {R"({"saved_with_melvador_version": "abc"})",
         "rapidjson internal assertion failure: IsObject()"},
    };
    for (const auto& [text, message] : cases) {
        // Only a part of the message is searched for, so text around it may vary. The document is
        // printed on failure, since the loop gives no other hint of which case broke.
        const std::string got = error_reading(text);
        EXPECT_NE(got.find(message), std::string::npos) << text << ": " << got;
    }
    // Upper case and missing hyphens make no difference to a region id once it is parsed. This
    // differs from track ids, which the conversion matches by their text.
    const auto upper =
        read_v2(with_arrangement(R"("regions": [{"id": "E1000000000040008000000000000001"}])"));
    EXPECT_EQ(upper.arrangement.regions.begin()->id, util::parse_uuid<v2::region_tag>(region_1));
}

v2::track track2(std::string id)
{
    v2::track t;
    t.id = std::move(id);
    return t;
}

// Unlike section2, this leaves the bar counts empty, which makes the section impossible to convert
// because its length cannot be worked out.
v2::section named_section(std::string id)
{
    v2::section s;
    s.id = std::move(id);
    return s;
}

// A version-2 record with the given sections, tracks and regions.
v2::document_record doc2()
{
    v2::document_record d;
    // At 120 beats per minute a beat lasts 0.5 s, so a bar of 4 beats lasts 2 s. The section
    // lengths expected from this record follow from that.
    d.arrangement.tempo = 120.0f;
    d.arrangement.beatsPerBar = 4;
    return d;
}

// The default of 8 bars gives 8 × 2 = 16 s under the tempo of doc2. One bar count entry is the
// least a section needs to be converted.
v2::section section2(std::string id, double bars = 8)
{
    v2::section s;
    s.id = std::move(id);
    v2::bar_count_probability b;
    b.count = bars;
    s.barCountProbabilities = {b};
    return s;
}

// The number w becomes the first word of the id and the second word is the same for all, so w
// alone decides how regions with equal starts are ordered.
v2::region region2(std::uint64_t w, std::string section, std::string track, double start_ms)
{
    v2::region r;
    r.id = region_id{w, 8};
    r.sectionId = std::move(section);
    r.trackId = std::move(track);
    r.startTimeMs = start_ms;
    return r;
}

TEST(upgrade_v2_to_v3, ids_are_drawn_in_order_and_only_when_needed)
{
    auto d = doc2();
    d.arrangement.sections = {section2(uuid_a)};
    v2::track t;
    t.id = uuid_b;
    d.arrangement.tracks = {t};
    // Both ids are uuids and there are no audio files, so nothing is drawn: both generators still
    // equal a fresh engine with the seed 99.
    const auto plain = upgrade_v2_to_v3(d, 99);
    EXPECT_EQ(plain.arrangement.generator, util::random_engine(99u));
    EXPECT_EQ(plain.editor.timeline.generator, util::random_engine(99u));
    EXPECT_EQ(plain.saved_with_melvador_version, "");

    d.arrangement.soundfileNames = {"a.wav"};
    d.arrangement.tracks = {t, track2("bass")};
    d.arrangement.sections = {section2(uuid_a), section2("chorus")};
    test::log_capture log;
    const auto out = upgrade_v2_to_v3(d, 99);
    // Replays the expected draws on a second engine: audio files first, then tracks, then
    // sections. The uuid_b track and the uuid_a section take none. Reordering the three lines
    // below would pair the ids with the wrong items.
    util::random_engine g(99u);
    const auto file = util::random_uuid<v3::audio_file_tag>(g);
    const auto bass = util::random_uuid<v3::track_tag>(g);
    const auto chorus = util::random_uuid<v2::section_tag>(g);
    // Equal engine states show that exactly these three draws were made; one more or one fewer
    // would leave the engines apart.
    EXPECT_EQ(out.arrangement.generator, g);
    EXPECT_EQ(out.arrangement.audio_files.at(file), "a.wav");
    EXPECT_NE(out.arrangement.tracks.find(bass), nullptr);
    EXPECT_NE(out.arrangement.sections.find(chorus), nullptr);
    EXPECT_TRUE(
        log.contains("info regenerating id for 'bass' as '" + util::uuid_to_string(bass) + "'"));
    EXPECT_EQ(out.arrangement.track_order.size(), 2u);
    // The same record and seed must give the same ids again, since they depend on nothing but
    // these two arguments.
    EXPECT_EQ(upgrade_v2_to_v3(d, 99), out);
}

TEST(upgrade_v2_to_v3, regions_find_their_lanes_by_exact_text)
{
    auto d = doc2();
    d.arrangement.soundfileNames = {"kick.wav"};
    d.arrangement.sections = {section2("verse")};
    // The second track's id is a uuid written without hyphens. The region "lower" names the same
    // uuid with hyphens and must not match, while "upper" repeats the exact text and does.
    d.arrangement.tracks = {track2("bass"), track2("71000000000040008000000000000001")};
    auto r1 = region2(1, "verse", "bass", 2000);
    r1.soundfileName = "kick.wav";
    r1.hasGroup = true;
    r1.groupNum = 3;
    r1.durationMs = 250;
    r1.fadeOutDurationMs = 100;
    auto r2 = region2(2, "verse", "bass", 500);
    r2.groupNum = 3; // without hasGroup: no group
    r2.soundfileName = "missing.wav";
    const auto r3 = region2(3, "verse", "bass", 1000);
    const auto lower = region2(4, "verse", "71000000-0000-4000-8000-000000000001", 0);
    const auto upper = region2(5, "verse", "71000000000040008000000000000001", 1500);
    const auto nowhere = region2(6, "bridge", "bass", 0);
    d.arrangement.regions = {r1, r2, r3, lower, upper, nowhere};

    test::log_capture log;
    const auto out = upgrade_v2_to_v3(d, 1);
    const auto& s = *out.arrangement.sections.begin();
    // Of the six regions, three land in the bass lane and one in the second track's lane. The
    // other two, with an unmatched track text and an unknown section, are dropped with a warning.
    ASSERT_EQ(s.regions.size(), 2u);
    const auto bass = out.arrangement.track_order[0];
    const auto& lane = *s.regions.find(bass);
    ASSERT_EQ(lane.size(), 3u);
    // Lanes are sorted by start, not by input order: r2 at 500 ms, r3 at 1000 ms, r1 at 2000 ms.
    // Milliseconds turn into seconds, so index 2 holds r1 and its 250 ms become 0.25.
    EXPECT_EQ(lane[0].start_time.count(), 0.5);
    EXPECT_EQ(lane[1].start_time.count(), 1.0);
    EXPECT_EQ(lane[2].start_time.count(), 2.0);
    EXPECT_EQ(lane[2].duration.count(), 0.25);
    EXPECT_EQ(lane[2].fade_out_duration.count(), 0.1);
    EXPECT_EQ(lane[2].group, 3);
    EXPECT_EQ(lane[2].audio_id, out.arrangement.audio_file_order[0]);
    EXPECT_EQ(lane[0].group, 0);
    // A file name that is not listed does not cost the region its place; it stays with the nil
    // audio id and a warning is logged.
    EXPECT_EQ(lane[0].audio_id, audio_file_id{});
    EXPECT_EQ(s.regions.find(out.arrangement.track_order[1])->size(), 1u);
    EXPECT_TRUE(log.contains("warning unlisted audio file: missing.wav"));
    EXPECT_TRUE(log.contains("warning region for unexisting section or track (section: verse, "
                             "track: 71000000-0000-4000-8000-000000000001)"));
    EXPECT_TRUE(log.contains("(section: bridge, track: bass)"));
}

TEST(upgrade_v2_to_v3, equal_starts_sort_by_region_id)
{
    auto d = doc2();
    d.arrangement.sections = {section2("s")};
    d.arrangement.tracks = {track2("t")};
    // Ids go in from 40 down to 1, odd ones at 0 ms and even ones at 100 ms. The sorted lane must
    // run 1, 3, up to 39, then 2, 4, up to 40.
    for (std::uint64_t w = 40; w > 0; --w) {
        // Inserting returns a new container and leaves the old one as it was, so the result has to
        // be assigned back.
        d.arrangement.regions = d.arrangement.regions.insert(region2(w, "s", "t", w % 2 ? 0 : 100));
    }
    const auto out = upgrade_v2_to_v3(d, 1);
    const auto& lane = *out.arrangement.sections.begin()->regions.begin();
    ASSERT_EQ(lane.second.size(), 40u);
    for (std::size_t i = 1; i < lane.second.size(); ++i) {
        const auto& x = lane.second[i - 1];
        const auto& y = lane.second[i];
        EXPECT_TRUE(x.start_time < y.start_time ||
                    (x.start_time == y.start_time && x.id.w0 < y.id.w0))
            << i;
    }
}

TEST(upgrade_v2_to_v3, section_lengths_and_probabilities)
{
    auto d = doc2();
    auto a = section2("a", 8);
    // The second bar count has to be ignored: the first gives 8 bars and 16 s, the second would
    // give 2 bars and 4 s.
    a.barCountProbabilities = a.barCountProbabilities.push_back({{}, 2.0, 1.0f});
    a.probability = 0.25f;
    a.endingProbability.probability = 0.3f;
    // The repeated target "b" keeps its last value, 0.75, and "ghost" is dropped with a warning
    // because no section has that text.
    a.sectionProbabilities = {{"b", 0.5f}, {"ghost", 1.0f}, {"b", 0.75f}};
    auto b = section2("b", 4);
    b.endingProbability.probability = 0.0f;
    d.arrangement.sections = {a, b};
    test::log_capture log;
    auto out = upgrade_v2_to_v3(d, 1);
    const auto ida = out.arrangement.section_order[0];
    const auto idb = out.arrangement.section_order[1];
    const auto& sa = *out.arrangement.sections.find(ida);
    EXPECT_EQ(sa.duration.count(), 16.0);
    EXPECT_EQ(sa.start_probability, 0.25f);
    // The ending probability joins the same map under the nil section id, so the nil key means
    // that the piece ends.
    EXPECT_EQ(sa.section_probabilities, probability_map{}.set(section_id{}, 0.3f).set(idb, 0.75f));
    // An ending probability of 0 adds no entry at all, which leaves the map of b empty rather than
    // holding a nil key with 0.
    EXPECT_TRUE(out.arrangement.sections.find(idb)->section_probabilities.empty());
    EXPECT_TRUE(log.contains("warning probability for unexisting section: ghost"));

    d.arrangement.tempo = 90.0f;
    d.arrangement.beatsPerBar = 3;
    d.arrangement.sections = {section2("a", 4)};
    // 4 bars of 3 beats are 12 beats, and at 90 beats per minute that is 12 × 60 / 90 = 8 s.
    EXPECT_EQ(upgrade_v2_to_v3(d, 1).arrangement.sections.begin()->duration.count(), 8.0);

    // One section without bar counts makes the whole conversion throw, even though the section
    // before it is complete.
    d.arrangement.sections = {section2("a"), named_section("b")};
    EXPECT_EQ(test::error_of([&] { upgrade_v2_to_v3(d, 1); }), "out of range");
}

TEST(upgrade_v2_to_v3, current_section_by_its_text)
{
    auto d = doc2();
    d.arrangement.sections = {section2("intro"), section2(uuid_b)};
    // Changes the shared record through the captured reference, then returns the order along with
    // the id, because "intro" gets a drawn id that the test can only learn from the result.
    const auto ids_for = [&](const std::string& current) {
        d.editor.currentSectionId = current;
        const auto out = upgrade_v2_to_v3(d, 1);
        EXPECT_EQ(out.editor.timeline.ids.size(), 1u);
        return std::pair{out.editor.timeline.ids[0], out.arrangement.section_order};
    };
    // Named sections load, and their current section is found by name.
    auto [named, order] = ids_for("intro");
    EXPECT_EQ(named, order[0]);
    auto [by_uuid, order2] = ids_for(uuid_b);
    EXPECT_EQ(by_uuid, order2[1]);
    // An empty or unmatched text still gives a sequence of one entry, holding the nil id. This
    // includes a well-formed uuid that belongs to no section: it is not taken over.
    EXPECT_EQ(ids_for("").first, section_id{});
    EXPECT_EQ(ids_for("nothing").first, section_id{});
    EXPECT_EQ(ids_for("5c000000-0000-4000-8000-00000000000c").first, section_id{});
}

TEST(upgrade_v2_to_v3, editor_values)
{
    struct row
    {
        int width;
        double width_ms;
        double pixels_per_s;
    };
    // The scale is the width in pixels over the visible seconds: 1024 / 8 = 128. One pixel over 8
    // s would be 0.125 and is raised to the floor of 0.5, and a zero width over zero time ends at
    // the floor too.
    for (const auto& r : {row{1024, 8000, 128.0}, row{1, 8000, 0.5}, row{0, 0, 0.5}}) {
        auto d = doc2();
        d.editor.viewportWidth = r.width;
        d.editor.widthMs = r.width_ms;
        EXPECT_EQ(upgrade_v2_to_v3(d, 1).editor.view.pixels_per_s, r.pixels_per_s) << r.width;
    }
    auto d = doc2();
    d.editor.scroll = {10, -20};
    d.editor.gridDivision = 3;
    d.editor.loopStartTimeS = 2.5;
    // The mode is compared with its case: "Dynamic" leaves the flag off, and the lower-case
    // spelling further down turns it on.
    d.editor.playbackMode = "Dynamic";
    auto e = upgrade_v2_to_v3(d, 1).editor;
    // The default track height of 192 pixels becomes 12 em, at 16 pixels each.
    EXPECT_EQ(e.view.track_height_em, 12.0);
    EXPECT_EQ(e.view.offset_x, 10.0);
    EXPECT_EQ(e.view.offset_y, -20.0);
    EXPECT_EQ(e.view.grid_division, 3);
    EXPECT_EQ(e.player.loop_duration.count(), 4.0);
    // The start moves to the loop start only when looping is enabled: 0 here, 2.5 once
    // loopIsEnabled is set below. The loop start itself is carried over in both cases.
    EXPECT_EQ(e.player.start_time.count(), 0.0);
    EXPECT_EQ(e.player.loop_start_time.count(), 2.5);
    EXPECT_FALSE(e.player.dynamic);
    EXPECT_TRUE(e.player.expand);
    d.editor.loopIsEnabled = true;
    d.editor.loopDurationS = 3.0;
    d.editor.playbackMode = "dynamic";
    e = upgrade_v2_to_v3(d, 1).editor;
    EXPECT_EQ(e.player.start_time.count(), 2.5);
    EXPECT_EQ(e.player.loop_duration.count(), 3.0);
    EXPECT_TRUE(e.player.loop_enabled);
    EXPECT_TRUE(e.player.dynamic);
}

TEST(upgrade_v2_to_v3, loading_draws_from_the_documents_bytes)
{
    const std::string text = R"({"version": "2.0.0", "arrangement": {
        "soundfileNames": ["a.wav"],
        "sections": [{"id": "intro", "barCountProbabilities": [{"id": ")" +
                             uuid_a + R"(", "count": 4, "probability": 1}]}]}})";
    // Builds a fresh stream for each load, so every call begins at the first byte.
    const auto load = [](const std::string& t) {
        std::istringstream in(t);
        return load_legacy_document(in, 2);
    };
    const auto once = load(text);
    EXPECT_EQ(load(text), once);
    EXPECT_EQ(once.version, (version{2, 0, 0}));
    // A trailing blank and newline mean nothing to JSON but change the bytes, hence the seed and
    // the generator state.
    const auto spaced = load(text + " \n");
    EXPECT_NE(spaced.arrangement.generator, once.arrangement.generator);
    // The single entry that the conversion to version 3 writes has moved from the editor to the
    // arrangement by the time the loaded record is returned.
    EXPECT_EQ(once.arrangement.timeline.ids.size(), 1u);
}

} // namespace
