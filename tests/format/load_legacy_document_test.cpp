/*
 * Checks the reader for documents of majors 1 to 6, which gives back a current record whatever the
 * old layout was. load_old runs the full way, from reading the old record through the upgrades,
 * while read_as parses a text into one old record type and stops there, for values the upgrades
 * would change or drop. The tests cover defaults, the keys and units that differ between versions,
 * duplicate ids, and the stream's position, state and mask after success and failure. Version 1 is
 * apart: its JSON is a wrapper around a text that goes to the importer.
 */
#include "osr/format/load_legacy_document.hpp"

#include "support.hpp"

#include "osr/format/json_input.hpp"
#include "osr/format/record_readers.hpp"
#include "osr/format/upgrade.hpp"

#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;

// The record starts from its own initial values and load overwrites what the text holds, so
// members left out keep their defaults.
template <class Record> Record read_as(const std::string& text)
{
    json_document doc;
    parse_json(std::string_view(text), doc);
    json_input ar(doc);
    Record r;
    load(ar, r);
    return r;
}

// The major is passed separately because the caller is the one who picks the reader; the tests
// keep it in step with the text where a document is meant to load.
document_record load_old(const std::string& text, int major)
{
    std::istringstream in(text);
    return load_legacy_document(in, major);
}

TEST(load_legacy_document, refuses_other_majors_without_touching_the_stream)
{
    for (const int major : {0, 7, -1, 10}) {
        // The text is the same for the four majors, so the refusal comes from the number passed in
        // and not from the version written in the document.
        std::istringstream in(R"({"version": "7.0.0"})");
        EXPECT_EQ(test::error_of([&] { load_legacy_document(in, major); }),
                  "invalid document version");
        EXPECT_EQ(in.tellg(), 0);
        EXPECT_TRUE(in.good());
    }
}

TEST(load_legacy_document, bare_documents_give_each_versions_initial_record)
{
    // Version 3 goes to 9 in one step, while 4, 5 and 6 climb one version at a time. Both sides of
    // these comparisons run the upgrades on their own, so equality also needs the upgrades to give
    // the same result on each run.
    auto v3 = v3::document_record{};
    EXPECT_EQ(load_old(R"({"version": "3.0.0"})", 3), upgrade_v9_to_v10(upgrade_v3_to_v9(v3)));
    const auto from4 = upgrade_v9_to_v10(upgrade_v8_to_v9(upgrade_v7_to_v8(
        upgrade_v6_to_v7(upgrade_v5_to_v6(upgrade_v4_to_v5(v4::document_record{}))))));
    EXPECT_EQ(load_old(R"({"version": "4.0.0"})", 4), from4);
    const auto from5 = upgrade_v9_to_v10(upgrade_v8_to_v9(
        upgrade_v7_to_v8(upgrade_v6_to_v7(upgrade_v5_to_v6(document_record_v5{})))));
    EXPECT_EQ(load_old(R"({"version": "5.0.0"})", 5), from5);
    const auto from6 = upgrade_v9_to_v10(
        upgrade_v8_to_v9(upgrade_v7_to_v8(upgrade_v6_to_v7(v6::document_record{}))));
    EXPECT_EQ(load_old(R"({"version": "6.0.0"})", 6), from6);
    // The editors' own defaults survive: version 3 plays statically, 4 to 6
    // dynamically.
    EXPECT_FALSE(load_old(R"({"version": "3.0.0"})", 3).editor.player.dynamic);
    EXPECT_TRUE(load_old(R"({"version": "4.0.0"})", 4).editor.player.dynamic);
}

TEST(load_legacy_document, keeps_the_files_version_and_restores_the_stream)
{
    std::istringstream in(R"({"version": "3.2.0", "arrangement": {"tempo": 90}})");
    in.exceptions(std::ios::badbit);
    const auto d = load_legacy_document(in, 3);
    EXPECT_EQ(d.version, (version{3, 2, 0}));
    EXPECT_EQ(d.arrangement.bpm, 90.0);
    EXPECT_EQ(in.tellg(), 0);
    EXPECT_EQ(in.exceptions(), std::ios::badbit);

    // The tempo is a text here, so the read fails midway; the stream still has to come back to 0
    // in a good state.
    std::istringstream bad(R"({"version": "3.0.0", "arrangement": {"tempo": "fast"}})");
    EXPECT_NE(test::error_of([&] { load_legacy_document(bad, 3); }), "");
    EXPECT_EQ(bad.tellg(), 0);
    EXPECT_TRUE(bad.good());
}

TEST(load_legacy_document, tempo_key_by_version)
{
    EXPECT_EQ(load_old(R"({"version": "3.0.0", "arrangement": {"tempo": 100}})", 3).arrangement.bpm,
              100.0);
    // Version 4 does not know the key "tempo", so the 100 is passed over and the default of 120
    // stays. Versions 3 and 6 each get the key they do know.
    EXPECT_EQ(load_old(R"({"version": "4.0.0", "arrangement": {"tempo": 100}})", 4).arrangement.bpm,
              120.0);
    EXPECT_EQ(load_old(R"({"version": "6.0.0", "arrangement": {"bpm": 100}})", 6).arrangement.bpm,
              100.0);
}

TEST(load_legacy_document, version_3_selection)
{
    const auto sel = [](const std::string& s) {
        return R"({"version": "3.0.0", "editor": {"selection": )" + s + "}}";
    };
    const auto r =
        read_as<v3::document_record>(sel(R"({"index": 1, "data": {"start": {"count": 2.0}}})"));
    const auto& t = std::get<v3::time_selection>(r.editor.selection);
    // Neither "tracks" nor "end" is in the text, so both keep their initial values: no tracks, and
    // an end at 0 that lies before the start at 2.
    EXPECT_TRUE(t.tracks.empty());
    EXPECT_EQ(t.start.count(), 2.0);
    EXPECT_EQ(t.end.count(), 0.0);

    // There are three kinds of selection, 0 to 2. An index of 3 and one of -1 fail with different
    // messages. In the last row the two picks differ in item_index and still count as duplicates:
    // version 3 tells picks apart by region alone, whereas the current format accepts one region
    // in two items.
    const std::pair<std::string, std::string> errors[] = {
        {R"({"index": "1", "data": {}})",
         "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {R"({"index": 3, "data": {}})", "Invalid 'index' selector when deserializing std::variant"},
        {R"({"index": -1, "data": {}})", "Error traversing variant during load"},
        {R"({"data": {}})", "JSON Parsing failed - provided NVP (index) not found"},
        {R"({"index": 0})", "JSON Parsing failed - provided NVP (data) not found"},
        {R"({"index": 2, "data": {"regions": [
            {"region_id": "e1000000-0000-4000-8000-000000000001", "item_index": 0},
            {"region_id": "e1000000-0000-4000-8000-000000000001", "item_index": 1}]}})",
         "duplicate ids? the timeline pick of region e1000000-0000-4000-8000-000000000001 appears "
         "more than once"},
    };
    for (const auto& [s, message] : errors) {
        EXPECT_EQ(test::error_of([&] { load_old(sel(s), 3); }), message) << s;
    }

    const auto picks = read_as<v3::document_record>(sel(R"({"index": 2, "data": {"regions": [
            {"region_id": "e1000000-0000-4000-8000-000000000001", "item_index": 4,
             "start": {"count": 1.5}, "end": {"count": 2.5}}]}})"));
    const auto& p = *std::get<v3::region_selection>(picks.editor.selection).regions.begin();
    EXPECT_EQ(p.item_index, 4u);
    EXPECT_EQ(p.start.count(), 1.5);
    EXPECT_EQ(p.end.count(), 2.5);
}

TEST(load_legacy_document, duplicate_sections_and_old_section_layouts)
{
    const std::string twice = R"([{"id": "5a000000-0000-4000-8000-00000000000a"},
                                  {"id": "5a000000-0000-4000-8000-00000000000a"}])";
    // The majors have different section layouts, but the message about a repeated id must be the
    // same for them all.
    for (const int major : {3, 4, 5, 6}) {
        const std::string text = R"({"version": ")" + std::to_string(major) +
                                 R"(.0.0", "arrangement": {"sections": )" + twice + "}}";
        EXPECT_EQ(test::error_of([&] { load_old(text, major); }),
                  "duplicate ids? the section id 5a000000-0000-4000-8000-00000000000a appears more "
                  "than once")
            << major;
    }
    // Version 6 stores section lengths as plain numbers of beats.
    EXPECT_EQ(test::error_of([&] {
                  load_old(R"({"version": "6.0.0", "arrangement": {"sections": [
                      {"id": "5a000000-0000-4000-8000-00000000000a", "duration": {"count": 4}}]}})",
                           6);
              }),
              "rapidjson internal assertion failure: IsNumber()");
    // Version 3 stores them as seconds.
    const auto v3 = read_as<v3::document_record>(
        R"({"version": "3.0.0", "arrangement": {"tempo": 60, "sections": [
            {"id": "5a000000-0000-4000-8000-00000000000a", "duration": {"count": 4},
             "start_probability": 0.5,
             "section_probabilities": [{"key": "00000000-0000-0000-0000-000000000000", "value": 0.25}]}]}})");
    const auto& s = *v3.arrangement.sections.begin();
    // read_as runs no upgrade, so this is the 4 from the text, in the units of version 3.
    EXPECT_EQ(s.duration.count(), 4.0);
    EXPECT_EQ(s.start_probability, 0.5f);
    // A weight under the all-zero id is an entry like others and is kept.
    EXPECT_EQ(s.section_probabilities.size(), 1u);
}

TEST(load_legacy_document, version_1_wrapper_hands_its_text_to_the_importer)
{
    // What matters here is that the wrapper reaches the importer (whose
    // error these truncated texts get) and that its metadata is read as text.
    const std::string importer = "Error parsing file, line: ";
    // The whole message is compared, so the importer has nothing to add after "line: " for these
    // texts.
    EXPECT_EQ(
        test::error_of([&] {
            load_old(
                R"({"version": "1.0.0", "metadata": {"type": "t", "data": {"artist": "a", "title": "b"}},
                              "arrangement": "0, sections 1;\n"})",
                1);
        }),
        importer);
    // A missing arrangement is not an error of the wrapper: the importer is still reached and
    // gives the same message.
    EXPECT_EQ(test::error_of([&] { load_old(R"({"version": "1.0.0"})", 1); }), importer);
    // This document has no arrangement either, so getting the metadata error shows that the
    // metadata is read before the importer runs.
    EXPECT_EQ(test::error_of([&] {
                  load_old(R"({"version": "1.0.0", "metadata": {"data": {"artist": 5}}})", 1);
              }),
              "rapidjson internal assertion failure: IsString()");
}

} // namespace
