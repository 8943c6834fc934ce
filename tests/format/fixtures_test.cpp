// The hand-written documents of every format version open to the model.

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"

#include "support.hpp"

#include "osr/format/v1/detect.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/temp_dir.hpp"

#include <zip.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;

// The tag makes ids of tracks, sections and forms distinct types, so one cannot be looked up in
// another's map by mistake.
template <class Tag> util::uuid_for<Tag> id(const char* text)
{
    return util::parse_uuid<Tag>(text);
}

// These ids must match the ones written in the fixture files. A changed id there makes the lookups
// with at() below miss.
const auto drums = id<track>("71000000-0000-4000-8000-000000000001");
const auto pad = id<track>("72000000-0000-4000-8000-000000000002");
const auto intro = id<section>("5a000000-0000-4000-8000-00000000000a");
const auto verse = id<section>("5b000000-0000-4000-8000-00000000000b");
const auto main_form = id<form>("f0000000-0000-4000-8000-00000000000f");

struct fixture_case
{
    // Passed to test::fixture to find the document, and cut at the first dot to name the test.
    const char* file;
    // The version the file was written in, which the loaded document is expected to report.
    format::version version;
};

// Covers versions 7 to 10, whose content is alike enough after loading to share
// expect_common_content.
class fixtures : public ::testing::TestWithParam<fixture_case>
{
};

// What every version of the corpus holds, the same after the upgrades.
void expect_common_content(const document_t& d)
{
    // A failed ASSERT in this helper returns only from the helper, so the calling test still runs
    // its remaining checks.
    const auto& a = d.arrangement;
    EXPECT_EQ(a.meta.artist_name, "The Testers");
    EXPECT_EQ(a.meta.track_title, "Fixture \"Ten\"");
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.master_gain, 0.5f);
    // Up to version 8 the arrangement id is drawn from the generator.
    util::random_engine generator(42u);
    if (d.version.major <= 8) {
        // Drawing one id takes four steps of the engine. Versions 7 and 8 have drawn the
        // arrangement id, so their generator stands four steps past seed 42, while in versions 9
        // and 10 it has not moved.
        generator.discard(4);
    }
    EXPECT_TRUE(a.generator == generator);
    ASSERT_EQ(a.tracks.size(), 2u);
    EXPECT_EQ(a.tracks.at(drums).gain, 0.75f);
    EXPECT_EQ(a.tracks.at(drums).panning, -0.25f);
    EXPECT_EQ(a.tracks.at(pad).name, "Pad");
    ASSERT_EQ(a.sections.size(), 2u);
    const auto& lane = a.sections.at(intro).regions.at(drums);
    // The size is asserted, not just expected, because lane[1] below would reach past the end of a
    // shorter lane.
    ASSERT_EQ(lane.size(), 2u);
    EXPECT_EQ(lane[1].group.value, 1);
    EXPECT_EQ(lane[1].fade_out_duration, 0.1);
    // The link is stored as the id of the other region, here the first one in the same lane.
    EXPECT_EQ(lane[1].linked_region_id, lane[0].id);
    EXPECT_EQ(lane[1].probability, 50.0f);
    EXPECT_TRUE(a.sections.at(intro).regions.at(pad)[0].mute);
    EXPECT_TRUE(a.sections.at(intro).regions.at(pad)[0].group.use_pre_v7_semantics);
    EXPECT_EQ(a.sections.at(verse).duration, 12.0);
    const auto& f = a.forms.at(main_form);
    EXPECT_EQ(f.start_probabilities.at(intro), 100.0f);
    EXPECT_EQ(f.transition_probabilities.size(), 3u);
    EXPECT_EQ(a.current_form, main_form);
    // A section may stand in the timeline more than once: intro is both first and last, so two
    // sections give three entries and three timeline items.
    EXPECT_EQ(a.timeline.ids, (persist::flex_vector<util::uuid_for<section>>{intro, verse, intro}));
    EXPECT_EQ(a.track_order.size(), 2u);
    EXPECT_EQ(a.audio_files.size(), 2u);
    EXPECT_EQ(d.editor.timeline.items.size(), 3u);
    EXPECT_EQ(d.editor.view.follow, follow_mode::head);
    EXPECT_EQ(d.editor.view.edit_mode, region_edit_mode::gain);
    EXPECT_EQ(d.editor.view.grid_division, (grid{8, {3, 2}}));
    EXPECT_TRUE(d.editor.player.loop_enabled);
    EXPECT_FALSE(d.editor.player.dynamic);
    EXPECT_TRUE(d.editor.player.mute.count(pad));
    EXPECT_EQ(d.saved_with_melvador_version, "0123456789abcdef0123456789abcdef01234567");
}

// Loads the same bytes by three routes: as a plain file, as a bundle on disk and as bundle content
// in memory. Apart from the audio paths, which depend on where the document was found, the plain
// file and the bundle content must give equal documents.
TEST_P(fixtures, opens_from_a_file_and_from_a_bundle_the_same_way)
{
    const auto& c = GetParam();
    const fs::path path = test::fixture(c.file);
    const auto d = load_document(path.string(), {});
    // Loading upgrades the content but keeps the number of the version read. expect_common_content
    // relies on that when it decides how many draws to skip.
    EXPECT_EQ(d.version, c.version);
    expect_common_content(d);
    // The file stores audio/kick.wav, which is resolved against the folder of the fixture.
    EXPECT_EQ(
        d.arrangement.audio_files.at(id<audio_file_tag>("a0000000-0000-4000-8000-0000000000a1")),
        (path.parent_path() / "audio/kick.wav").string());

    // The same bytes twice give the same document.
    EXPECT_EQ(load_document(path.string(), {}), d);

    test::temp_dir tmp;
    const fs::path bundle = tmp / "song.osrmelvador";
    {
        // ZIP_CREATE makes the archive if it is absent and ZIP_TRUNCATE drops what an existing one
        // holds, so the bundle has just the entry added next.
        auto archive = util::zip_archive::open(bundle.string(), ZIP_CREATE | ZIP_TRUNCATE);
        // Only the document goes into the bundle, without its sounds, so loading must work without
        // finding them.
        archive.add_bytes(bundle_document_entry, test::read_file(path));
        // libzip writes the archive to disk when it is closed, so this has to happen before the
        // bundle is opened for loading.
        archive.close();
    }
    const auto from_bundle = load_document(bundle.string(), {});
    // Bare bytes have no location to resolve against, so the stored relative path is expected back
    // unchanged.
    const auto in_memory = load_document_from_bundle_content(test::read_file(bundle));
    EXPECT_EQ(in_memory.arrangement.audio_files.at(
                  id<audio_file_tag>("a0000000-0000-4000-8000-0000000000a1")),
              "audio/kick.wav");
    // The audio paths are the one part that differs by route. With those of the plain file put in,
    // the whole documents can be compared with one ==.
    auto same_paths = in_memory;
    same_paths.arrangement.audio_files = d.arrangement.audio_files;
    EXPECT_EQ(same_paths, d);
    EXPECT_EQ(from_bundle.arrangement.audio_files.at(
                  id<audio_file_tag>("a0000000-0000-4000-8000-0000000000a1")),
              "bundle:" + bundle.string() + ":audio/kick.wav");
}

INSTANTIATE_TEST_SUITE_P(corpus, fixtures,
                         ::testing::Values(fixture_case{"v7.json", {7, 0, 0}},
                                           fixture_case{"v8.json", {8, 0, 0}},
                                           fixture_case{"v9.json", {9, 0, 0}},
                                           fixture_case{"v10.json", {10, 0, 0}}),
                         [](const auto& info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so the extension has to go: in "v7.json" the dot is at 2,
                             // and substr(0, 2) leaves "v7".
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// Versions 3 to 6: the same content as far as those versions could hold it.
class old_fixtures : public ::testing::TestWithParam<fixture_case>
{
};

// Repeats many checks of expect_common_content instead of calling it, because some values differ
// here: the region of pad is not muted, the edit mode is probability and the form may have a drawn
// id.
TEST_P(old_fixtures, open_to_what_the_upgrades_make_of_them)
{
    const auto& c = GetParam();
    const fs::path path = test::fixture(c.file);
    const auto d = load_document(path.string(), {});
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(load_document(path.string(), {}), d);

    const auto& a = d.arrangement;
    EXPECT_EQ(a.meta.artist_name, "The Testers");
    EXPECT_EQ(a.meta.track_title, "Fixture \"Ten\"");
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.signature, (signature{4, 4}));
    EXPECT_EQ(a.master_gain, 0.5f);
    // Before version 6 the form's id is drawn too; every version draws the
    // arrangement's.
    util::random_engine generator(42u);
    // Four steps per id: versions 3 to 5 draw two ids and use eight, version 6 draws one and uses
    // four.
    generator.discard(c.version.major < 6 ? 8 : 4);
    EXPECT_TRUE(a.generator == generator);
    ASSERT_EQ(a.tracks.size(), 2u);
    EXPECT_EQ(a.tracks.at(drums).gain, 0.75f);
    EXPECT_EQ(a.tracks.at(drums).panning, -0.25f);
    EXPECT_EQ(a.tracks.at(pad).name, "Pad");
    ASSERT_EQ(a.sections.size(), 2u);
    EXPECT_EQ(a.sections.at(intro).duration, 16.0);
    EXPECT_EQ(a.sections.at(verse).duration, 12.0);
    const auto& lane = a.sections.at(intro).regions.at(drums);
    ASSERT_EQ(lane.size(), 2u);
    EXPECT_EQ(lane[1].start_time, 8.0);
    EXPECT_EQ(lane[1].duration_raw, 2.0);
    EXPECT_EQ(lane[1].buffer_start, 0.5);
    EXPECT_EQ(lane[1].fade_in_duration, 0.01);
    EXPECT_EQ(lane[1].fade_out_duration, 0.1);
    EXPECT_EQ(lane[1].group.value, 1);
    EXPECT_TRUE(lane[1].group.use_pre_v7_semantics);
    EXPECT_EQ(lane[1].linked_region_id, lane[0].id);
    EXPECT_EQ(lane[1].probability, 50.0f);
    EXPECT_EQ(lane[1].gain, 1.0f);
    // In versions 7 to 10 the same region is expected to be muted.
    EXPECT_FALSE(a.sections.at(intro).regions.at(pad)[0].mute);
    EXPECT_EQ(a.sections.at(verse).regions.at(pad)[0].start_time, 4.0);

    ASSERT_EQ(a.forms.size(), 1u);
    // Before version 6 the form has a drawn id, so it is reached as the only element of the set
    // and not through main_form. The size must be asserted first, since begin() of an empty set
    // must not be dereferenced.
    const auto& f = *a.forms.begin();
    EXPECT_EQ(a.current_form, f.id);
    EXPECT_EQ(a.form_order, decltype(a.form_order){f.id});
    // Forms without a name of their own from the file get "form 001"; from version 6 on the name
    // is "Main".
    EXPECT_EQ(f.name, c.version.major < 6 ? "form 001" : "Main");
    EXPECT_EQ(f.start_probabilities.at(intro), 100.0f);
    EXPECT_EQ(f.transition_probabilities.size(), 3u);
    // The key is a pair of section ids, and the second may be the empty id, which is an entry of
    // its own.
    EXPECT_EQ(f.transition_probabilities.at({verse, {}}), 50.0f);
    EXPECT_EQ(a.timeline.ids, (persist::flex_vector<util::uuid_for<section>>{intro, verse, intro}));
    EXPECT_EQ(a.audio_files.size(), 2u);
    EXPECT_EQ(a.audio_files.at(id<audio_file_tag>("a0000000-0000-4000-8000-0000000000a1")),
              (path.parent_path() / "audio/kick.wav").string());

    const auto& e = d.editor;
    EXPECT_EQ(e.timeline.items.size(), 3u);
    EXPECT_EQ(e.view.follow, follow_mode::head);
    EXPECT_EQ(e.view.edit_mode, region_edit_mode::probability);
    EXPECT_EQ(e.view.grid_division, (grid{8, {2, 3}}));
    EXPECT_EQ(e.view.pixels_per_s, 160.0);
    EXPECT_EQ(e.view.offset_x, 12.5);
    EXPECT_EQ(e.view.track_height_em, 10.0);
    EXPECT_EQ(e.player.start_time, 1.0);
    EXPECT_EQ(e.player.loop_start_time, 2.0);
    EXPECT_EQ(e.player.loop_duration, 6.0);
    EXPECT_TRUE(e.player.loop_enabled);
    EXPECT_FALSE(e.player.dynamic);
    EXPECT_TRUE(e.player.mute.count(pad));
    // std::get throws if the selection is of another kind, which fails the test here.
    const auto& t = std::get<time_selection>(e.selection);
    EXPECT_EQ(t.tracks.size(), 2u);
    EXPECT_EQ(t.start.index, 0u); // beat 12 of the 16-beat intro
    EXPECT_EQ(t.start.beats.count(), 12.0);
    // The end lies 20 beats into the timeline. The intro takes the first 16, so it falls on beat 4
    // of the item at index 1.
    EXPECT_EQ(t.end.index, 1u);
    EXPECT_EQ(t.end.beats.count(), 4.0);
    EXPECT_EQ(d.saved_with_melvador_version, "0123456789abcdef0123456789abcdef01234567");
}

// The prefix corpus can be used again because it belongs to a different suite.
INSTANTIATE_TEST_SUITE_P(corpus, old_fixtures,
                         ::testing::Values(fixture_case{"v3.json", {3, 0, 0}},
                                           fixture_case{"v4.json", {4, 0, 0}},
                                           fixture_case{"v5.json", {5, 0, 0}},
                                           fixture_case{"v6.json", {6, 0, 0}}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// Version 2 names some tracks and sections by text: those get ids drawn
// from a seed hashed over the file's bytes.
TEST(fixture_versions, version_2_opens_with_its_names_resolved)
{
    const fs::path path = test::fixture("v2.json");
    const auto d = load_document(path.string(), {});
    EXPECT_EQ(d.version, (format::version{2, 0, 0}));
    EXPECT_EQ(load_document(path.string(), {}), d);

    // The seed is worked out again from the same bytes the loader read, so any edit to v2.json
    // changes the drawn ids. The test therefore never spells one out.
    std::istringstream bytes(test::read_file(path));
    util::random_engine generator(static_cast<std::uint32_t>(format::get_seed_for_stream(bytes)));
    // Two sound files, the track "drums" and the section "intro", then the
    // form and the arrangement.
    generator.discard(6 * 4);
    const auto& a = d.arrangement;
    EXPECT_TRUE(a.generator == generator);
    EXPECT_EQ(a.meta.artist_name, "Unknown");
    EXPECT_EQ(a.bpm, 120.0);
    ASSERT_EQ(a.tracks.size(), 2u);
    ASSERT_EQ(a.track_order.size(), 2u);
    // The id of the drums track is drawn, so it is found by its place in track_order. The track
    // pad has its id in the file and can be compared directly.
    const auto drums_id = a.track_order[0];
    EXPECT_EQ(a.track_order[1], pad);
    EXPECT_EQ(a.tracks.at(drums_id).name, "Drums");
    EXPECT_EQ(a.tracks.at(drums_id).gain, 0.75f);
    ASSERT_EQ(a.section_order.size(), 2u);
    // Here too the intro has a drawn id and the verse a written one.
    const auto intro_id = a.section_order[0];
    EXPECT_EQ(a.section_order[1], verse);
    EXPECT_EQ(a.sections.at(intro_id).name, "Intro");
    EXPECT_EQ(a.sections.at(intro_id).duration, 16.0);
    EXPECT_EQ(a.sections.at(verse).duration, 12.0);

    const auto& lane = a.sections.at(intro_id).regions.at(drums_id);
    ASSERT_EQ(lane.size(), 2u);
    EXPECT_EQ(lane[1].start_time, 8.0);
    EXPECT_EQ(lane[1].duration_raw, 2.0);
    EXPECT_EQ(lane[1].buffer_start, 0.5);
    EXPECT_EQ(lane[1].fade_in_duration, 0.01);
    EXPECT_EQ(lane[1].fade_out_duration, 0.1);
    EXPECT_EQ(lane[1].group.value, 1);
    EXPECT_EQ(lane[1].probability, 50.0f);
    // The sounds also have drawn ids, so the regions are checked against the order list: the drums
    // use the first sound and the pad the second.
    EXPECT_EQ(lane[1].audio_id, a.audio_file_order[0]);
    EXPECT_EQ(a.sections.at(intro_id).regions.at(pad)[0].audio_id, a.audio_file_order[1]);
    EXPECT_EQ(a.sections.at(verse).regions.at(pad)[0].start_time, 4.0);
    EXPECT_EQ(a.audio_files.at(a.audio_file_order[0]),
              (path.parent_path() / "audio/kick.wav").string());

    ASSERT_EQ(a.forms.size(), 1u);
    const auto& f = *a.forms.begin();
    EXPECT_EQ(f.name, "form 001");
    EXPECT_EQ(f.start_probabilities.at(intro_id), 100.0f);
    EXPECT_EQ(f.start_probabilities.at(verse), 0.0f);
    EXPECT_EQ(f.transition_probabilities.size(), 3u);
    EXPECT_EQ(f.transition_probabilities.at({verse, {}}), 50.0f);
    EXPECT_EQ(f.transition_probabilities.at({verse, intro_id}), 50.0f);
    // Just one section is in the timeline, unlike the three entries of the later versions, and so
    // there is one timeline item below.
    EXPECT_EQ(a.timeline.ids, (persist::flex_vector<util::uuid_for<section>>{intro_id}));

    const auto& e = d.editor;
    EXPECT_EQ(e.timeline.items.size(), 1u);
    EXPECT_EQ(e.view.grid_division, (grid{8, {2, 3}}));
    EXPECT_EQ(e.view.pixels_per_s, 160.0);
    EXPECT_EQ(e.view.track_height_em, 10.0);
    EXPECT_EQ(e.view.offset_x, 12.0);
    EXPECT_EQ(e.view.offset_y, 40.0);
    EXPECT_EQ(e.player.start_time, 2.0);
    EXPECT_EQ(e.player.loop_start_time, 2.0);
    EXPECT_EQ(e.player.loop_duration, 6.0);
    EXPECT_TRUE(e.player.loop_enabled);
    EXPECT_FALSE(e.player.dynamic);
    EXPECT_EQ(d.saved_with_melvador_version, "");
}

// Both forms of version 1 go to the legacy text importer.
TEST(fixture_versions, version_1_opens_through_the_importer)
{
    // The wrapper holds the same text as the plain file.
    const auto text = load_document(test::fixture("v1_text.txt").string(), {});
    const auto wrapped = load_document(test::fixture("v1.json").string(), {});
    // Without this check two empty results would pass the comparisons of sizes that follow.
    EXPECT_FALSE(text.arrangement.sections.empty());
    EXPECT_EQ(text.arrangement.sections.size(), wrapped.arrangement.sections.size());
    EXPECT_EQ(text.arrangement.tracks.size(), wrapped.arrangement.tracks.size());
}

// Goes down from version 10 to 7 and checks at each step what stands in for the data that version
// does not hold.
TEST(fixture_versions, what_each_version_adds)
{
    using model::device::eq_param_id;
    const auto v10 = load_document(test::fixture("v10.json").string(), {});
    EXPECT_EQ(util::uuid_to_string(v10.arrangement.id), "a1a1a1a1-0000-4000-8000-000000000001");
    EXPECT_EQ(v10.arrangement.master_chain.equaliser.values.at(eq_param_id::hs_gain_db), 2.5);
    EXPECT_EQ(v10.arrangement.sections.at(verse).bpm, 90.0);
    EXPECT_EQ(v10.arrangement.sections.at(verse).signature, (signature{3, 4}));
    EXPECT_EQ(v10.arrangement.tracks.at(drums).audio_inputs, (persist::flex_vector<int>{2, 3}));
    EXPECT_EQ(v10.editor.view.pixels_per_s, 160.0);
    EXPECT_EQ(v10.editor.player.loop_duration, 6.0);
    const auto& t = std::get<time_selection>(v10.editor.selection);
    // In the timeline intro, verse, intro the index 1 is the verse, so index and section id must
    // agree.
    EXPECT_EQ(t.start.index, 1u);
    EXPECT_EQ(t.start.section_id, verse);
    EXPECT_EQ(t.end.section_id, intro);

    // Version 9 has no master chain: both devices come bypassed.
    const auto v9 = load_document(test::fixture("v9.json").string(), {});
    EXPECT_EQ(v9.arrangement.id, v10.arrangement.id);
    // The whole map is compared, so the bypass must be the only value set. A default filled in for
    // another parameter would fail here.
    EXPECT_EQ(v9.arrangement.master_chain.equaliser.values,
              (persist::map<eq_param_id, double>{{eq_param_id::global_bypass, 1.0}}));
    // A cursor beyond the three timeline items falls back to the start.
    EXPECT_EQ(std::get<cursor>(v9.editor.selection).time, time_pos{});

    // Version 8 has no arrangement id: one is drawn from its generator.
    const auto v8 = load_document(test::fixture("v8.json").string(), {});
    // The fresh engine repeats the first draw after seed 42, so the arrangement id must be the
    // first one drawn while loading.
    util::random_engine g(42u);
    EXPECT_EQ(v8.arrangement.id, util::random_uuid<arrangement>(g));
    EXPECT_EQ(std::get<region_selection>(v8.editor.selection).regions.size(), 2u);

    // Version 7 lays its beats out in seconds and has no inputs or section
    // tempos.
    const auto v7 = load_document(test::fixture("v7.json").string(), {});
    EXPECT_EQ(v7.arrangement.tracks.at(drums).audio_inputs, (persist::flex_vector<int>{0, 1}));
    EXPECT_FALSE(v7.arrangement.sections.at(verse).bpm);
    EXPECT_EQ(v7.editor.view.pixels_per_s, 160.0);  // 80 per beat at 120 bpm
    EXPECT_EQ(v7.editor.player.start_time, 1.0);    // 2 beats
    EXPECT_EQ(v7.editor.player.loop_duration, 6.0); // 12 beats
    EXPECT_FALSE(v7.editor.player.repeat_on_end);
    const auto& s7 = std::get<time_selection>(v7.editor.selection);
    EXPECT_EQ(s7.start.index, 0u); // beat 12 of the 16-beat intro
    EXPECT_EQ(s7.start.beats.count(), 12.0);
    EXPECT_EQ(s7.end.index, 1u); // beat 4 of the verse
    EXPECT_EQ(s7.end.beats.count(), 4.0);
}

// Saving a loaded document and loading it again gives the same document; only
// the timeline, drawn afresh from the generator its last drawing left, may
// differ, and the version is the current one.
TEST(fixture_versions, load_save_load_is_a_fixed_point)
{
    test::temp_dir tmp;
    for (const char* file : {"v2.json", "v3.json", "v4.json", "v5.json", "v6.json", "v7.json",
                             "v8.json", "v9.json", "v10.json"}) {
        // This load has already made the audio paths absolute, so opening the saved text from
        // another folder below does not change them.
        const auto first = load_document(test::fixture(file).string(), {});
        const std::string text = save_document_content(first);
        const fs::path saved = tmp / file;
        test::write_file(saved, text);
        const auto second = load_document(saved.string(), {});
        // The first document still reports the version of its fixture, but the text is written in
        // the current format, so the second reports 10.
        EXPECT_EQ(second.version, (format::version{10, 0, 0})) << file;
        EXPECT_TRUE(second.arrangement == first.arrangement) << file;
        EXPECT_TRUE(second.editor.view == first.editor.view) << file;
        EXPECT_TRUE(second.editor.player == first.editor.player) << file;
        // Only the kind of selection is compared, not what it selects.
        EXPECT_EQ(second.editor.selection.index(), first.editor.selection.index()) << file;
    }
}

} // namespace
