// The written form of a small document, byte for byte: member order,
// indentation, number and string forms.

#include "osr/format/make_document_record.hpp"
#include "osr/format/record_writers.hpp"
#include "osr/format/save_document.hpp"

#include "support.hpp"

#include "osr/util/build_info.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;

// The same character gives the same id, so the region below refers to the audio file '1' simply by
// using '1' again.
template <class Tag> util::uuid_for<Tag> id(char c)
{
    return util::parse_uuid<Tag>(test::id_text(c));
}

// Builds a document from fixed ids and from values that are awkward to write as text: quotes, a
// tab, a control character, non-ASCII bytes, NaN, infinity, negative zero and very large or small
// numbers.
document_t small_document()
{
    document_t d;
    auto& a = d.arrangement;
    a.id = {0x0123456789abcdefull, 0xfedcba9876543210ull};
    a.meta.artist_name = "Ann \"A\" Smith";
    a.meta.track_title = "Caf\xc3\xa9\tNo. 5";
    a.bpm = 120.0;
    // JSON has no number for NaN or infinity, so these two pin down what is written in their
    // place. NaN also never equals itself, so comparing text is more dependable than comparing
    // values.
    a.master_gain = std::numeric_limits<float>::quiet_NaN();
    a.master_panning = -std::numeric_limits<float>::infinity();
    a.audio_files = a.audio_files.set(id<audio_file_tag>('1'), "audio\\take \"1\".wav");
    track t;
    t.id = id<track>('7');
    t.name = "Bass\x01";
    t.gain = 0.1f;
    t.panning = -0.0f;
    a.tracks = a.tracks.insert(t);
    a.track_order = a.track_order.push_back(t.id);
    section s;
    s.id = id<section>('a');
    s.name = "Intro";
    s.duration = 1.5e21;
    region r;
    r.id = id<region>('e');
    r.audio_id = id<audio_file_tag>('1');
    r.start_time = 1e-7;
    r.duration_raw = 2.0;
    r.group = {false, 3};
    s.regions = s.regions.set(t.id, lane{r});
    a.sections = a.sections.insert(s);
    // Starts as a copy of s, which is already in the set. The id must change, and the regions are
    // cleared so that the verse is written with none.
    section v = s;
    v.id = id<section>('b');
    v.name = "Verse";
    v.duration = 8.0;
    v.regions = {};
    v.bpm = 90.0;
    v.signature = signature{3, 4};
    a.sections = a.sections.insert(v);
    a.section_order = {s.id, v.id};
    a.timeline.ids = {s.id, v.id, s.id};
    form f;
    f.id = id<form>('f');
    f.name = "Main";
    f.start_probabilities = f.start_probabilities.set(s.id, 100.0f);
    f.transition_probabilities = f.transition_probabilities.set({s.id, uuid_for<section>{}}, 0.5f);
    a.forms = a.forms.insert(f);
    a.form_order = {f.id};
    a.current_form = f.id;
    a.master_chain.equaliser.values =
        a.master_chain.equaliser.values.set(device::eq_param_id::hs_gain_db, -2.25);
    d.editor.view.follow = follow_mode::zoom;
    d.editor.view.last_snap = time_pos{s.id, 1, audio::beats_t{2.0}};
    d.editor.player.loop_duration = 8.0;
    cursor c;
    c.tracks = {t.id};
    c.time = time_pos{v.id, 1, audio::beats_t{0.25}};
    d.editor.selection = c;
    return d;
}

format::document_record golden_record()
{
    auto record = to_document_record(small_document(), document_location_none{});
    // The hash of the build changes with each commit, so a fixed text replaces it. Otherwise the
    // golden file would go out of date at once.
    record.saved_with_melvador_version = "0000000000000000000000000000000000000000";
    return record;
}

TEST(golden_document, written_byte_for_byte)
{
    // Read before any rewrite below, so a run that changes the golden file still fails and the
    // next one passes.
    const std::string expected = test::read_file(test::fixture("../golden/small_document.json"));
    const std::string written = format::write_document_record(golden_record());
    // Being set is enough: any value, even 0, rewrites the file.
    if (std::getenv("OSR_WRITE_GOLDEN") != nullptr) {
        test::write_file(test::fixture("../golden/small_document.json"), written);
    }
    EXPECT_EQ(written, expected);
}

TEST(golden_document, content_is_the_file_text_with_this_build)
{
    // Unlike golden_record, this keeps the real hash and checks that it reaches the text.
    const std::string content = save_document_content(small_document());
    auto record = to_document_record(small_document(), document_location_none{});
    EXPECT_EQ(record.saved_with_melvador_version, git_commit_hash());
    EXPECT_EQ(content, format::write_document_record(record));
    EXPECT_NE(content.find(std::string("\"saved_with_melvador_version\": \"") + git_commit_hash()),
              std::string::npos);
}

} // namespace
