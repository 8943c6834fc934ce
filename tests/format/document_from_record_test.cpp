/*
 * Builds small documents as text, loads them through read_record and document_from_record, and
 * checks what the loader keeps, repairs, drops or refuses. The tests share a few helpers: id() and
 * q() turn the same letter into an identifier and its quoted text, so an expected value matches
 * what was written, and load10() wraps the pieces into a whole document. Most inputs are broken on
 * purpose in one or more places, with sound neighbours beside them to show that a repair stays
 * local.
 */
#include "osr/format/document_from_record.hpp"
#include "osr/format/sanitize_document.hpp"

#include "support.hpp"

#include "tests/support/log_capture.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using model::document_from_record;
using model::document_location_none;
using test::doc10;
using test::id_text;
using test::read_record;

template <class Tag> util::uuid_for<Tag> id(char c)
{
    return util::parse_uuid<Tag>(id_text(c));
}

// Quoted for splicing into the text; id() parses the same id_text, so q('a') in the input and
// id('a') in a check name the same thing.
std::string q(char c)
{
    return "\"" + id_text(c) + "\"";
}

// Two sections a (16 beats) and b (8), one track t, a timeline a, b.
std::string small_arrangement(const std::string& extra = "")
{
    // Returns bare members without outer braces. extra is appended straight after the timeline, so
    // a caller's text has to begin with a comma.
    return R"("tracks": [{"id": )" + q('7') + R"(}], "track_order": [)" + q('7') +
           R"(], "sections": [{"id": )" + q('a') + R"(, "duration": 16}, {"id": )" + q('b') +
           R"(, "duration": 8}], "section_order": [)" + q('a') + ", " + q('b') +
           R"(], "timeline": {"ids": [)" + q('a') + ", " + q('b') + "]}" + extra;
}

model::document_t load10(const std::string& arrangement, const std::string& editor = "")
{
    // Both arguments are member lists without their braces. An exception from the conversion
    // passes through to the caller, which the test of unknown names relies on.
    return document_from_record(read_record(doc10(arrangement, editor)), document_location_none{});
}

TEST(document_from_record, the_timeline_is_drawn_from_the_stored_generator)
{
    // The stored items and gesture are there to be ignored. Two loads must agree because both draw
    // from the same generator text, and the two items come from the ids a and b, not from the
    // stored "x".
    const std::string editor =
        R"("timeline": {"generator": "1 2 3", "items": {"x": 1}, "gesture": {}})";
    const auto a = load10(small_arrangement(), editor);
    const auto b = load10(small_arrangement(), editor);
    EXPECT_EQ(a.editor.timeline, b.editor.timeline);
    ASSERT_EQ(a.editor.timeline.ids.size(), 2u);
    EXPECT_EQ(a.editor.timeline.items.size(), 2u);
    EXPECT_TRUE(a.editor.timeline.gesture.is_nil());
    EXPECT_FALSE(a.editor.view.last_snap);
    EXPECT_TRUE(a.editor.clipboard.items.empty());
}

TEST(document_from_record, positions_take_the_section_of_their_item)
{
    // The index of a selection picks its kind: 0 is a cursor, 1 a time selection and 2 a region
    // selection. std::get throws if the loader chose another one. The text gives no section, so
    // section_id has to come from the timeline.
    auto cursor_at = [&](int index) {
        const auto d =
            load10(small_arrangement(), R"("selection": {"index": 0, "data": {"time": {"index": )" +
                                            std::to_string(index) + R"(, "beats": 1.5}}})");
        return std::get<model::cursor>(d.editor.selection).time;
    };
    const auto in = cursor_at(1);
    EXPECT_EQ(in.index, 1u);
    EXPECT_EQ(in.beats.count(), 1.5);
    EXPECT_EQ(in.section_id, id<model::section>('b'));
    EXPECT_EQ(cursor_at(2), model::time_pos{}); // beyond the timeline

    // Each position is resolved by itself: index 2 lies past the two items and resets end alone,
    // while start and time_anchor still find a and b.
    const auto d = load10(small_arrangement(),
                          R"("selection": {"index": 1, "data": {"start": {"index": 0, "beats": 1},)"
                          R"( "end": {"index": 2, "beats": 1}, "time_anchor": {"index": 1}}})");
    const auto& t = std::get<model::time_selection>(d.editor.selection);
    EXPECT_EQ(t.start.section_id, id<model::section>('a'));
    EXPECT_EQ(t.end, model::time_pos{});
    EXPECT_EQ(t.time_anchor.section_id, id<model::section>('b'));
}

TEST(document_from_record, picks_and_enumerations_are_kept)
{
    // Neither region e nor an item 9 exists in this arrangement, so the check also shows that
    // picks are carried over without being looked up.
    const auto d = load10(small_arrangement(),
                          R"("view": {"follow": "zoom", "edit_mode": "probability"},)"
                          R"("selection": {"index": 2, "data": {"regions": [{"region_id": )" +
                              q('e') + R"(, "item_index": 9, "start": 1, "end": 2}]}})");
    EXPECT_EQ(d.editor.view.follow, model::follow_mode::zoom);
    EXPECT_EQ(d.editor.view.edit_mode, model::region_edit_mode::probability);
    const auto& picks = std::get<model::region_selection>(d.editor.selection).regions;
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks.begin()->item_index, 9u);
    EXPECT_EQ(picks.begin()->end.count(), 2.0);
}

TEST(document_from_record, cleanups_after_the_conversion)
{
    // Section a has lanes for tracks 7 and 8, but only track 7 is defined, so one lane is to
    // remain. The text ends in a comma because rest follows it directly.
    const std::string lanes = R"("sections": [{"id": )" + q('a') + R"(, "regions": [{"key": )" +
                              q('7') + R"(, "value": []}, {"key": )" + q('8') +
                              R"(, "value": []}]}], "tracks": [{"id": )" + q('7') + "}],";
    // Two audio files share one path and must become one, in the map and in the order. Section c
    // is not defined, so its timeline entry, its start probability and the transition to it must
    // all go.
    const std::string rest =
        R"("audio_files": [{"key": )" + q('1') + R"(, "value": "/x.wav"}, {"key": )" + q('2') +
        R"(, "value": "/x.wav"}], "audio_file_order": [)" + q('1') + ", " + q('2') +
        R"(], "timeline": {"ids": [)" + q('a') + ", " + q('c') + R"(]}, "forms": [{"id": )" +
        q('f') + R"(, "start_probabilities": [{"key": )" + q('c') +
        R"(, "value": 1}], "transition_probabilities": [{"key": {"first": )" + q('a') +
        R"(, "second": "00000000000000000000000000000000"}, "value": 1}, {"key": {"first": )" +
        q('a') + R"(, "second": )" + q('c') + R"(}, "value": 1}]}])";
    // Created before the load, since the message checked below is logged during it.
    test::log_capture log;
    const auto d = load10(lanes + rest);
    const auto& a = d.arrangement;
    EXPECT_EQ(a.sections.at(id<model::section>('a')).regions.size(), 1u);
    EXPECT_EQ(a.audio_files.size(), 1u);
    EXPECT_EQ(a.audio_file_order.size(), 1u);
    EXPECT_TRUE(log.contains("replacing duplicate audio file"));
    EXPECT_EQ(a.timeline.ids.size(), 1u);
    const auto& f = a.forms.at(id<model::form>('f'));
    EXPECT_TRUE(f.start_probabilities.empty());
    EXPECT_EQ(f.transition_probabilities.size(), 1u); // the end of the form stays
}

TEST(document_from_record, device_parameters_by_name)
{
    const auto d = load10(
        R"("master_chain": {"equaliser": {"values": [{"key": "global_bypass", "value": 1},)"
        R"( {"key": "oversampling", "value": 2}]}, "limiter": {"values": [{"key": "stereo_link", "value": 0.5}]}})");
    using model::device::eq_param_id;
    using model::device::limiter_param_id;
    // Comparing the whole map also shows that no entries are added for parameters the text leaves
    // out.
    const persist::map<eq_param_id, double> eq{{eq_param_id::global_bypass, 1.0},
                                               {eq_param_id::oversampling, 2.0}};
    EXPECT_EQ(d.arrangement.master_chain.equaliser.values, eq);
    EXPECT_EQ(d.arrangement.master_chain.limiter.values.at(limiter_param_id::stereo_link), 0.5);
    // Names are looked up per device and by exact spelling: "attack" belongs to the limiter, not
    // the equaliser, and "Global_bypass" differs from a known name only in its capital. Either one
    // fails the whole load instead of being skipped.
    for (const std::string bad :
         {R"("equaliser": {"values": [{"key": "attack", "value": 1}]})",
          R"("limiter": {"values": [{"key": "Global_bypass", "value": 1}]})"}) {
        EXPECT_EQ(test::error_of([&] { load10(R"("master_chain": {)" + bad + "}"); }),
                  "unknown enum name");
    }
}

TEST(document_from_record, arrangement_values_are_carried_as_they_are)
{
    // An empty artist name is a value and stays empty, whereas the missing track title takes its
    // default. current_form stays as well, because form f is defined.
    const auto d = load10(small_arrangement(R"(, "meta": {"artist_name": ""}, "current_form": )" +
                                            q('f') + R"(, "forms": [{"id": )" + q('f') + "}]"));
    EXPECT_EQ(d.arrangement.meta.artist_name, "");
    EXPECT_EQ(d.arrangement.meta.track_title, "Untitled");
    EXPECT_EQ(d.arrangement.current_form, id<model::form>('f'));
    const auto& b = d.arrangement.sections.at(id<model::section>('b'));
    EXPECT_FALSE(b.bpm);
    EXPECT_EQ(b.duration, 8.0);
}

TEST(document_from_record, dangling_order_entries_and_current_form_are_dropped)
{
    // Left in, each would throw later inside a reducer that looks it up.
    test::log_capture log;
    // Track 8, section c and form e are not defined. The unknown section and form stand first in
    // their orders and the unknown track last, so the valid entry must survive on either side.
    // current_form names e and has to move to f, the one form there is.
    const auto d = load10(R"("tracks": [{"id": )" + q('7') + R"(}], "track_order": [)" + q('7') +
                          ", " + q('8') + R"(], "sections": [{"id": )" + q('a') +
                          R"(}], "section_order": [)" + q('c') + ", " + q('a') +
                          R"(], "forms": [{"id": )" + q('f') + R"(}], "form_order": [)" + q('e') +
                          ", " + q('f') + R"(], "current_form": )" + q('e'));
    const auto& a = d.arrangement;
    EXPECT_EQ(a.track_order,
              (persist::flex_vector<util::uuid_for<model::track>>{id<model::track>('7')}));
    EXPECT_EQ(a.section_order,
              (persist::flex_vector<util::uuid_for<model::section>>{id<model::section>('a')}));
    EXPECT_EQ(a.form_order,
              (persist::flex_vector<util::uuid_for<model::form>>{id<model::form>('f')}));
    EXPECT_EQ(a.current_form, id<model::form>('f'));
    EXPECT_TRUE(log.contains("section order entries"));

    // With no forms at all there is nothing to fall back on, so the result is nil.
    const auto none = load10(R"("current_form": )" + q('e'));
    EXPECT_TRUE(none.arrangement.current_form.is_nil());
}

TEST(document_from_record, region_groups_pass_through_the_sanitizer)
{
    // Group values out of range become 0 and are not pulled to the nearest limit: both 9999 and -3
    // end as 0, while 5 is kept. The regions themselves stay, so the lane still has three.
    const auto d = load10(R"("tracks": [{"id": )" + q('7') + R"(}], "sections": [{"id": )" +
                          q('a') + R"(, "regions": [{"key": )" + q('7') +
                          R"(, "value": [{"group": {"value": 9999}}, {"group": {"value": -3}},)"
                          R"( {"group": {"value": 5}}]}]}])");
    const auto& lane =
        d.arrangement.sections.at(id<model::section>('a')).regions.at(id<model::track>('7'));
    ASSERT_EQ(lane.size(), 3u);
    EXPECT_EQ(lane[0].group.value, 0);
    EXPECT_EQ(lane[1].group.value, 0);
    EXPECT_EQ(lane[2].group.value, 5);
}

TEST(document_from_record, hostile_numbers_take_the_default)
{
    // One bad number per field, mixing negative, NaN and infinite values, so each field's own
    // check has to catch it. NaN and Infinity are not standard JSON, so the reader has to accept
    // them for this test to reach the conversion.
    const std::string region =
        R"({"start_time": -1, "duration_raw": {"count": NaN}, "buffer_start": {"count": -Infinity},)"
        R"( "fade_in_duration": {"count": -2}, "fade_out_duration": {"count": Infinity},)"
        R"( "probability": NaN, "gain": Infinity})";
    test::log_capture log;
    // One document carries all the faults at once, in the arrangement and in the editor, so a
    // repair in one place must not stop the rest from loading.
    const auto d = load10(
        R"("bpm": NaN, "signature": {"beats_per_bar": 0, "beat_unit": 0}, "master_gain": Infinity,)"
        R"( "tracks": [{"id": )" +
            q('7') + R"(, "gain": NaN, "panning": -Infinity}], "sections": [{"id": )" + q('a') +
            R"(, "duration": -4, "bpm": {"nullopt": false, "data": 0}, "regions": [{"key": )" +
            q('7') + R"(, "value": [)" + region + R"(]}]}, {"id": )" + q('b') +
            R"(, "duration": Infinity, "signature": {"nullopt": false, "data": {"beat_unit": 0}}}],)"
            R"( "forms": [{"id": )" +
            q('f') + R"(, "start_probabilities": [{"key": )" + q('a') +
            R"(, "value": NaN}]}], "timeline": {"ids": [)" + q('a') + ", " + q('b') +
            R"(]}, "master_chain": {"equaliser": {"values": [{"key": "hpf_freq", "value": NaN},)"
            R"( {"key": "ls_freq", "value": 100}]}})",
        R"("view": {"pixels_per_s": 0, "offset_x": NaN, "waveform_zoom": -1},)"
        R"( "player": {"loop_duration": {"count": 0}, "start_time": {"count": -5}},)"
        R"( "selection": {"index": 0, "data": {"time": {"beats": NaN}}})");
    const auto& a = d.arrangement;
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.signature, (model::signature{4, 4}));
    EXPECT_EQ(a.master_gain, 1.0f);
    const auto& t = a.tracks.at(id<model::track>('7'));
    EXPECT_EQ(t.gain, 1.0f);
    EXPECT_EQ(t.panning, 0.0f);
    const auto& sa = a.sections.at(id<model::section>('a'));
    EXPECT_EQ(sa.duration, 16.0);
    // An optional tempo of 0 becomes absent and does not take the 120 used for the arrangement's
    // own; the signature of section b is treated the same way below.
    EXPECT_FALSE(sa.bpm);
    const auto& r = sa.regions.at(id<model::track>('7'))[0];
    EXPECT_EQ(r.start_time, 0.0);
    EXPECT_EQ(r.duration_raw, 0.0);
    EXPECT_EQ(r.buffer_start, 0.0);
    EXPECT_EQ(r.fade_in_duration, 0.0);
    EXPECT_EQ(r.fade_out_duration, 0.0);
    // The fallback depends on the field: a region's probability returns to 100, while the NaN
    // start probability of a form becomes 0 further down.
    EXPECT_EQ(r.probability, 100.0f);
    EXPECT_EQ(r.gain, 1.0f);
    const auto& sb = a.sections.at(id<model::section>('b'));
    EXPECT_EQ(sb.duration, 16.0);
    EXPECT_FALSE(sb.signature);
    EXPECT_EQ(a.forms.at(id<model::form>('f')).start_probabilities.at(id<model::section>('a')),
              0.0f);
    using model::device::eq_param_id;
    // The NaN entry is removed from the map, not replaced by a number, and the valid ls_freq
    // beside it stays.
    EXPECT_EQ(a.master_chain.equaliser.values,
              (persist::map<eq_param_id, double>{{eq_param_id::ls_freq, 100.0}}));
    const auto& v = d.editor.view;
    EXPECT_EQ(v.pixels_per_s, 320.0);
    EXPECT_EQ(v.offset_x, 0.0);
    EXPECT_EQ(v.waveform_zoom, 1.0);
    EXPECT_EQ(d.editor.player.loop_duration, 8.0);
    EXPECT_EQ(d.editor.player.start_time, 0.0);
    // Only the beats are repaired; the selection is still a cursor, or std::get would throw.
    EXPECT_EQ(std::get<model::cursor>(d.editor.selection).time.beats.count(), 0.0);
    // The timeline could be drawn over the repaired values.
    EXPECT_EQ(d.editor.timeline.items.size(), 2u);
    EXPECT_TRUE(log.contains("unusable tempos"));
    EXPECT_TRUE(log.contains("unusable region durations"));
}

} // namespace
