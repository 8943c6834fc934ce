/*
 * Checks how JSON becomes the records of the various versions, member by member. Most tests build
 * a text with doc10 or doc_of, whose last two arguments are the members of the arrangement and of
 * the editor, and pass it to read_record. What is left out keeps its default, unknown members are
 * passed over, and a member of the wrong kind or a repeated key fails the whole read with a
 * message the tests compare. The last tests call the readers of older layouts directly, since a
 * full read would hand back the upgraded record.
 */
#include "support.hpp"

#include "osr/format/json_input.hpp"
#include "osr/format/record_readers.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tests/support/number_texts.hpp"

namespace {

using namespace osr;
using namespace osr::format;
using test::doc10;
using test::doc_of;
using test::error_of;
using test::id_text;
using test::read_record;

// Ids as texts, to be spliced into the JSON. The same text may serve as a track, a section or a
// form id, because the kind comes from where it is read.
const std::string A = id_text('a');
const std::string B = id_text('b');
const std::string C = id_text('c');

// Gives the text the kind of id a table expects for its lookup, as in id<v3::track_tag>(A) for a
// track and id<v2::section_tag>(A) for a section.
template <class Tag> uuid_for<Tag> id(const std::string& s)
{
    return util::parse_uuid<Tag>(s);
}

TEST(record_readers, a_document_of_only_its_version_reads_as_the_defaults)
{
    const auto r = read_record(R"({"version": "10.0.0"})");
    // The comparison covers the whole record; the checks after it pin the defaults to numbers, so
    // a default changed in the record itself is noticed too.
    EXPECT_EQ(r, document_record{});
    const auto& a = r.arrangement;
    EXPECT_TRUE(a.id.is_nil());
    EXPECT_EQ(a.generator, util::random_engine{});
    EXPECT_EQ(a.meta.artist_name, "Unknown");
    EXPECT_EQ(a.meta.track_title, "Untitled");
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.signature, (signature_record{4, 4}));
    // The current layout starts with empty device values. Documents of older versions differ here,
    // as their upgrade fills some in.
    EXPECT_TRUE(a.master_chain.equaliser.values.empty());
    EXPECT_TRUE(a.master_chain.limiter.values.empty());
    const auto& e = r.editor;
    EXPECT_EQ(e.view.pixels_per_s, 320.0);
    EXPECT_EQ(e.view.track_height_em, 12.0);
    EXPECT_EQ(e.view.grid_division, (grid_division_record{4, {0, 0}}));
    EXPECT_EQ(e.player.loop_duration.count(), 8.0);
    EXPECT_TRUE(e.player.dynamic);
    EXPECT_TRUE(e.player.selection_loop_enabled);
    // An ASSERT, because std::get on the wrong alternative in the next line would throw.
    ASSERT_TRUE(std::holds_alternative<v8::cursor>(e.selection));
    EXPECT_EQ(std::get<v8::cursor>(e.selection), v8::cursor{});
    EXPECT_TRUE(r.saved_with_melvador_version.empty());
}

struct failing_case
{
    const char* what;
    std::string text;
    std::string message; // a part of the error text
};

TEST(record_readers, malformed_members_fail_the_whole_read)
{
    // A valid track for the last row, so that the number in "track_order" is the one thing wrong
    // there.
    const std::string track = R"("tracks": [{"id": ")" + A + R"("}])";
    // Wraps members in the smallest arrangement that has a region: one section, one lane under the
    // track id A, and one region in it.
    auto region = [](const std::string& members) {
        return R"("sections": [{"regions": [{"key": ")" + A + R"(", "value": [{)" + members +
               "}]}]}]";
    };
    // The rows are meant to fail on a single member. Kinds are strict: 4.0 is no integer, 1 is no
    // bool, and null does not stand for a missing text. An optional with "nullopt": false promises
    // a value, so leaving out "data" is an error, whereas most members may simply be absent. Enum
    // names are compared with their case, so "Head" is not "head".
    const failing_case cases[] = {
        {"real where an int is", doc10(R"("signature": {"beats_per_bar": 4.0})"),
         "data_.f.flags & kIntFlag"},
        {"number where a bool is", doc10(region(R"("mute": 1)")), "IsBool()"},
        {"null where a text is", doc10(R"("tracks": [{"name": null}])"), "IsString()"},
        {"dash after digit 9", doc10(R"("current_form": "012345678-9abcdef0123456789abcdef0")"),
         "invalid uuid"},
        {"31 digits", doc10(R"("current_form": "0123456789abcdef0123456789abcde")"),
         "invalid uuid"},
        {"33 digits", doc10(R"("current_form": "0123456789abcdef0123456789abcdef0")"),
         "invalid uuid"},
        {"empty id", doc10(R"("current_form": "")"), "invalid uuid"},
        {"repeated track id", doc10(R"("tracks": [{"id": ")" + A + R"("}, {"id": ")" + A + "\"}]"),
         "duplicate ids?"},
        {"repeated audio file",
         doc10(R"("audio_files": [{"key": ")" + A + R"(", "value": "x"}, {"key": ")" + A +
               R"(", "value": "y"}])"),
         "duplicate ids?"},
        {"repeated solo track", doc10("", R"("player": {"solo": [")" + A + "\", \"" + A + "\"]}"),
         "duplicate items?"},
        {"variant index 3", doc10("", R"("selection": {"index": 3, "data": {}})"),
         "Invalid 'index' selector when deserializing std::variant"},
        {"variant index -1", doc10("", R"("selection": {"index": -1, "data": {}})"),
         "Error traversing variant during load"},
        {"selection without data", doc10("", R"("selection": {"index": 0})"),
         "provided NVP (data) not found"},
        {"optional without data", doc10(R"("sections": [{"bpm": {"nullopt": false}}])"),
         "provided NVP (data) not found"},
        {"duration without count", doc10(region(R"("fade_in_duration": {})")),
         "provided NVP (count) not found"},
        {"placeholder given as text", doc10("", R"("clipboard": "x")"), "IsObject()"},
        {"old integer group", doc10(region(R"("group": 3)")), "IsObject()"},
        {"plain number duration", doc10(region(R"("duration_raw": 2.5)")), "IsObject()"},
        {"follow mode in another case", doc10("", R"("view": {"follow": "Head"})"),
         "unknown enum name"},
        {"edit mode unknown", doc10("", R"("view": {"edit_mode": "pitch"})"), "unknown enum name"},
        {"section id of a position as text",
         doc10("", R"("selection": {"index": 0, "data": {"time": {"section_id": "x"}}})"),
         "IsObject()"},
        {"tuplet without second",
         doc10("", R"("view": {"grid_division": {"tuplet": {"first": 3}}})"),
         "provided NVP (second) not found"},
        {"one region twice in one item",
         doc10("", R"("selection": {"index": 2, "data": {"regions": [{"region_id": ")" + A +
                       R"(", "item_index": 0}, {"region_id": ")" + A + R"(", "item_index": 0}]}})"),
         "duplicate ids?"},
        {"device value without value",
         doc10(R"("master_chain": {"equaliser": {"values": [{"key": "gain"}]}})"),
         "provided NVP (value) not found"},
        {"one track with two lanes",
         doc10(R"("sections": [{"regions": [{"key": ")" + A + R"(", "value": []}, {"key": ")" + A +
               R"(", "value": []}]}])"),
         "duplicate ids?"},
        {"a transition twice",
         doc10(R"("forms": [{"transition_probabilities": [)"
               R"({"key": {"first": ")" +
               A + R"(", "second": ")" + B +
               R"("}, "value": 1},)"
               R"({"key": {"first": ")" +
               A + R"(", "second": ")" + B + R"("}, "value": 2}]}])"),
         "duplicate ids?"},
        {"a repeated form id", doc10(R"("forms": [{"id": ")" + A + R"("}, {"id": ")" + A + "\"}]"),
         "duplicate ids?"},
        {"lane entry without key", doc10(R"("sections": [{"regions": [{"value": []}]}])"),
         "provided NVP (key) not found"},
        {"track id of a different kind", doc10(track + R"(, "track_order": [5])"), "IsString()"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of([&] { read_record(c.text); });
        EXPECT_NE(message.find(c.message), std::string::npos)
            << c.what << ": got \"" << message << "\"";
    }
}

// A repeated key is named with its kind, the first one repeated, once
// every element has been read.
TEST(record_readers, repeated_keys_are_named_with_their_kind)
{
    // Builds an array member that holds the same element two times, e.g. "tracks": [X, X].
    const auto twice = [](const std::string& member, const std::string& element) {
        return "\"" + member + "\": [" + element + ", " + element + "]";
    };
    const std::string id_a = R"({"id": ")" + A + "\"}";
    const std::string id_b = R"({"id": ")" + B + "\"}";
    // The message for tables keyed by an id or a name. A set such as "solo" has a wording of its
    // own, written out in the last row.
    const auto repeated = [](const std::string& key) {
        return "duplicate ids? " + key + " appears more than once";
    };
    // In the row with two repeats the order is B, A, A, B. A repeats at the third element and B at
    // the fourth, so A is the one named, although B was seen first. The last rows on device
    // parameters fix the limit for quoting a name: 64 letters are shown whole, and with a 65th the
    // name is cut back to 64 and gets three dots.
    const struct
    {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"track", doc10(twice("tracks", id_a)), repeated("the track id " + A)},
        {"the first repeat of two",
         doc10(R"("tracks": [)" + id_b + ", " + id_a + ", " + id_a + ", " + id_b + "]"),
         repeated("the track id " + A)},
        {"section", doc10(twice("sections", id_a)), repeated("the section id " + A)},
        {"form", doc10(twice("forms", id_a)), repeated("the form id " + A)},
        {"audio file", doc10(twice("audio_files", R"({"key": ")" + A + R"(", "value": "x"})")),
         repeated("the audio file id " + A)},
        {"lane",
         doc10(R"("sections": [{)" + twice("regions", R"({"key": ")" + A + R"(", "value": []})") +
               "}]"),
         repeated("the track id " + A + " in a section's lanes")},
        {"start weight",
         doc10(R"("forms": [{)" +
               twice("start_probabilities", R"({"key": ")" + A + R"(", "value": 1})") + "}]"),
         repeated("the section id " + A)},
        {"transition",
         doc10(
             R"("forms": [{)" +
             twice("transition_probabilities",
                   R"({"key": {"first": ")" + A + R"(", "second": ")" + B + R"("}, "value": 1})") +
             "}]"),
         repeated("the transition from section " + A + " to section " + B)},
        {"device parameter",
         doc10(R"("master_chain": {"equaliser": {)" +
               twice("values", R"({"key": "gain", "value": 1})") + "}}"),
         repeated(R"(the device parameter "gain")")},
        {"timeline pick",
         doc10("", R"("selection": {"index": 2, "data": {)" +
                       twice("regions", R"({"region_id": ")" + A + R"(", "item_index": 3})") +
                       "}}"),
         repeated("the timeline pick of region " + A + " in item 3")},
        {"longest name quoted whole",
         doc10(R"("master_chain": {"limiter": {)" +
               twice("values", R"({"key": ")" + std::string(64, 'n') + R"(", "value": 1})") + "}}"),
         repeated("the device parameter \"" + std::string(64, 'n') + "\"")},
        {"a longer name cut",
         doc10(R"("master_chain": {"limiter": {)" +
               twice("values", R"({"key": ")" + std::string(64, 'n') + R"(x", "value": 1})") +
               "}}"),
         repeated("the device parameter \"" + std::string(64, 'n') + "...\"")},
        {"track of a set", doc10("", R"("player": {)" + twice("solo", "\"" + A + "\"") + "}"),
         "duplicate items? the track id " + A + " appears more than once in a set"},
    };
    for (const auto& c : cases) {
        // The messages are compared whole, unlike those of the malformed members above.
        EXPECT_EQ(error_of([&] { read_record(c.text); }), c.message) << c.what;
    }
    // A repeat is told only when nothing after it fails.
    EXPECT_EQ(error_of([&] {
                  // The two tracks with the id A come first, but the null name in the third is
                  // what gets reported, because repeats are judged after the whole array has been
                  // read.
                  read_record(
                      doc10(R"("tracks": [)" + id_a + ", " + id_a + R"(, {"name": null}])"));
              }),
              "rapidjson internal assertion failure: IsString()");
}

TEST(record_readers, values_read_by_their_kind)
{
    const auto r = read_record(doc10(
        R"("master_gain": 1, "master_panning": 0.1, "current_form": "0123456789abcdef0123456789ABCDEF",)"
        R"("tracks": [{"id": ")" +
        A + R"(", "Gain": 0.5, "audio_outputs": []}, {"id": ")" + B +
        R"(", "audio_outputs": [2, 3]}, {}],)"
        R"("form_order": ["0123456789abcdef--0123456789abcdef"])"));
    const auto& a = r.arrangement;
    EXPECT_EQ(a.master_gain, 1.0f);
    EXPECT_EQ(a.master_panning, 0.1f);
    // The first digit of the text lands in the lowest four bits: "0123456789abcdef" puts 0 at the
    // bottom and f at the top, which reads as 0xfedcba9876543210. Capital letters count the same
    // as small ones, so the second half gives the same word.
    EXPECT_EQ(a.current_form.w0, 0xfedcba9876543210ull);
    EXPECT_EQ(a.current_form.w1, 0xfedcba9876543210ull);
    ASSERT_EQ(a.form_order.size(), 1u);
    // Dashes do not count as digits, so two in a row between the halves still give the same id.
    EXPECT_EQ(a.form_order[0], a.current_form);
    const auto& ta = a.tracks.at(id<v3::track_tag>(A));
    EXPECT_EQ(ta.gain, 1.0f); // "Gain" is another member
    // The text has an empty array here, and the result is still the default pair 0 and 1. A list
    // with elements, as in track B, replaces the default instead of adding to it.
    EXPECT_EQ(ta.audio_outputs, (persist::flex_vector<int>{0, 1}));
    EXPECT_EQ(ta.audio_inputs, (persist::flex_vector<int>{0, 1}));
    EXPECT_EQ(a.tracks.at(id<v3::track_tag>(B)).audio_outputs, (persist::flex_vector<int>{2, 3}));
    // The third track is an empty object: it keeps the nil id and is stored under it like another
    // track.
    const auto& empty = a.tracks.at(track_id{});
    EXPECT_EQ(empty, v8::track{});
}

TEST(record_readers, sections_regions_and_forms)
{
    const auto r = read_record(doc10(
        R"("sections": [{"id": ")" + A + R"(", "regions": [{"key": ")" + C +
        R"(", "value": [{"id": ")" + B + R"(", "start_time": 4}, {"id": ")" + B +
        R"(", "duration_raw": {"count": 2.5}}]}],)"
        R"("bpm": {"nullopt": false, "data": 90}, "signature": {"nullopt": false, "data": {}}},)"
        R"({"id": ")" +
        B +
        R"(", "bpm": {"nullopt": true}}],)"
        R"("forms": [{"transition_probabilities": [)"
        R"({"key": {"first": ")" +
        A + R"(", "second": ")" + B +
        R"("}, "value": 1},)"
        R"({"key": {"first": ")" +
        B + R"(", "second": ")" + A + R"("}, "value": 2}]}])"));
    const auto& sa = r.arrangement.sections.at(id<v2::section_tag>(A));
    // The text gives no duration, so this is the default for a section.
    EXPECT_EQ(sa.duration, 16.0);
    EXPECT_EQ(sa.bpm, 90.0);
    // The signature is present but its data is an empty object, so the optional holds the default
    // 4/4. That differs from section B below, where no signature is given and the optional stays
    // empty.
    EXPECT_EQ(sa.signature, (signature_record{4, 4}));
    const auto& lane = sa.regions.at(id<v3::track_tag>(C));
    ASSERT_EQ(lane.size(), 2u); // one region id twice in a lane reads
    // Start times are plain numbers in this layout, while the durations of a region are objects
    // with a "count".
    EXPECT_EQ(lane[0].start_time, 4.0);
    EXPECT_EQ(lane[0].probability, 100.0f);
    EXPECT_EQ(lane[0].gain, 1.0f);
    EXPECT_EQ(lane[0].group, v7::region_group{});
    EXPECT_EQ(lane[1].duration_raw.count(), 2.5);
    const auto& sb = r.arrangement.sections.at(id<v2::section_tag>(B));
    // B says "nullopt": true and has no "data", which is accepted, because the data is asked for
    // just when the flag is false.
    EXPECT_FALSE(sb.bpm);
    EXPECT_FALSE(sb.signature);
    // A to B and B to A are two keys: the order of the pair matters.
    EXPECT_EQ(r.arrangement.forms.begin()->transition_probabilities.size(), 2u);
}

TEST(record_readers, editor_members)
{
    const auto r = read_record(doc10(
        "",
        R"("view": {"edit_mode": "gain", "follow": "head", "grid_division": {"div": 3}},)"
        R"("player": {"loop_duration": {"count": 12}},)"
        R"("selection": {"index": 1, "data": {"start": {"index": 2, "beats": 1.5}, "end": {"section_id": {}}}})"));
    EXPECT_EQ(r.editor.view.edit_mode, v7::region_edit_mode::gain);
    EXPECT_EQ(r.editor.view.follow, v3::follow_mode::head);
    // The text gives "div" alone, so the tuplet keeps its default of 0 and 0. Had a tuplet been
    // given, both of its numbers would be required.
    EXPECT_EQ(r.editor.view.grid_division, (grid_division_record{3, {0, 0}}));
    EXPECT_EQ(r.editor.player.loop_duration.count(), 12.0);
    const auto& t = std::get<v8::time_selection>(r.editor.selection);
    EXPECT_EQ(t.start.index, 2u);
    EXPECT_EQ(t.start.beats, 1.5);
    // An empty object for the section id reads as the nil id, so this end equals a position that
    // was not given at all.
    EXPECT_EQ(t.end, time_pos_record{});
    EXPECT_EQ(t.time_anchor, time_pos_record{});
    EXPECT_TRUE(t.tracks.empty());
    EXPECT_EQ(t.track_anchor, 0);

    const auto picks = read_record(
        doc10("", R"("selection": {"index": 2, "data": {"regions": [{"region_id": ")" + A +
                      R"(", "item_index": 0}, {"region_id": ")" + A + R"(", "item_index": 1}]}})"));
    // A pick is known by its region and its item together, so one region in items 0 and 1 makes
    // two picks.
    EXPECT_EQ(std::get<v8::region_selection>(picks.editor.selection).regions.size(), 2u);
}

TEST(record_readers, lenient_about_shape_and_order)
{
    // A record given as an array has no members; "version" need not come
    // first; of two members of one name the first is taken.
    const auto r = read_record(R"({"arrangement": {"meta": [1, 2], "bpm": 90, "bpm": 100},)"
                               R"( "version": "10.2.1"})");
    EXPECT_EQ(r.version, (version{10, 2, 1}));
    // The leniency is about arrays: a text in place of an object, as for "clipboard" in the
    // malformed members, does fail.
    EXPECT_EQ(r.arrangement.meta, arrangement_meta{});
    EXPECT_EQ(r.arrangement.bpm, 90.0);
}

TEST(record_readers, numbers_read_as_their_text_denotes)
{
    for (const auto& text : osr::test::number_texts()) {
        SCOPED_TRACE(text);
        // strtod turns "-0" into minus zero, while the reader is expected to give plain 0 for it,
        // since a text without a point or exponent is read as an integer.
        const double expected = text == "-0" ? 0.0 : std::strtod(text.c_str(), nullptr);
        const auto r = read_record(doc10(R"("bpm": )" + text + R"(, "master_gain": )" + text));
        EXPECT_TRUE(osr::test::same_double(r.arrangement.bpm, expected)) << r.arrangement.bpm;
        // The float is narrowed from the double, not parsed from the text on its own, which could
        // round differently in the last place.
        EXPECT_EQ(r.arrangement.master_gain, static_cast<float>(expected));
        // The same text is tried where an integer is required. A number with a point or an
        // exponent must be refused there even when its value is whole.
        const std::string integral = doc10(R"("signature": {"beats_per_bar": )" + text + "}");
        if (!osr::test::is_integer_text(text)) {
            EXPECT_EQ(error_of([&] { (void)read_record(integral); }),
                      "rapidjson internal assertion failure: data_.f.flags & kIntFlag");
        } else if (error_of([&] { (void)read_record(integral); }).empty()) {
            // Integer texts that fail to read, as one beyond the range of the member does, are
            // passed over, so this compares just the values that came through.
            EXPECT_EQ(read_record(integral).arrangement.signature.beats_per_bar, std::stoll(text));
        }
    }
    // The largest double is about 1.8e308, so 1e309 does not fit. A result of 0 from find means
    // the message begins with this text.
    EXPECT_EQ(error_of([] {
                  (void)read_record(doc10(R"("bpm": 1e309)"));
              }).find("invalid document: Number too big to be stored in double."),
              0u);
}

TEST(record_readers, members_of_other_versions_are_ignored)
{
    // A version-7 view knows neither waveform_zoom nor pixels_per_s, and its
    // player has no repeat_on_end; each keeps what the upgrade gives it.
    const auto r7 = read_record(doc_of(
        7, "",
        R"("view": {"waveform_zoom": 3, "pixels_per_s": 1}, "player": {"repeat_on_end": true})"));
    EXPECT_EQ(r7.editor.view.waveform_zoom, 1.0);
    // At 120 bpm there are 2 beats per second, so 80 pixels per beat become 160 per second. The 1
    // in the text has no part in it.
    EXPECT_EQ(r7.editor.view.pixels_per_s, 160.0); // 80 pixels per beat at 120 bpm
    EXPECT_FALSE(r7.editor.player.repeat_on_end);
    EXPECT_EQ(r7.editor.player.loop_duration.count(), 2.0); // 4 beats

    // Version 7 tracks have no inputs; version 9 has no master chain.
    const auto t7 = read_record(doc_of(7, R"("tracks": [{"audio_inputs": [5]}])"));
    // The 5 in the text is passed over, and the upgrade gives the track the default pair.
    EXPECT_EQ(t7.arrangement.tracks.begin()->audio_inputs, (persist::flex_vector<int>{0, 1}));
    const auto r9 = read_record(
        doc_of(9, R"("master_chain": {"equaliser": {"values": [{"key": "x", "value": 1}]}})"));
    // The one value comes from the upgrade. The "x" in the text is not read, or there would be
    // two.
    EXPECT_EQ(r9.arrangement.master_chain.equaliser.values.size(), 1u);
    EXPECT_EQ(r9.arrangement.master_chain.equaliser.values.at("global_bypass"), 1.0);
    // "loop_duration" is a member version 7 does know, as a plain number of beats: 12 beats at 2
    // beats per second are 6 seconds.
    EXPECT_EQ(read_record(doc_of(7, "", R"("player": {"loop_duration": 12})"))
                  .editor.player.loop_duration.count(),
              6.0);
}

// The readers of the older regions and sections, called as the reader of
// old layouts calls them.
template <class T> T read_member(const std::string& text, const char* name)
{
    json_document doc;
    parse_json(text, doc);
    json_input ar(doc);
    T value{};
    // The name has to be set before start_node, which then enters that member; load reads inside
    // it, and finish_node steps out again.
    ar.set_next_name(name);
    ar.start_node();
    load(ar, value);
    ar.finish_node();
    return value;
}

TEST(record_readers, regions_and_sections_of_versions_3_to_6)
{
    // The opening shared by the texts below, up to the list of regions in the lane of A. What is
    // appended must supply the regions and close the brackets with ]}]}.
    const std::string lane3 = R"({"regions": [{"key": ")" + A + R"(", "value": [)";
    const auto v3 = read_member<v3::lanes>(
        lane3 + R"({"start_time": {"count": 1.5}, "duration_raw": {"count": 9}}, {}]}]})",
        "regions");
    const auto& l3 = v3.at(id<v3::track_tag>(A));
    ASSERT_EQ(l3.size(), 2u);
    // Version 3 writes start times as objects with a "count", version 4 as plain numbers. Each
    // text here is therefore wrong for the other reader, which the failing cases make use of.
    EXPECT_EQ(l3[0].start_time.count(), 1.5);
    EXPECT_EQ(l3[0].duration.count(), 0.0); // duration_raw is not a version-3 key
    EXPECT_EQ(l3[1].probability, 100.0f);

    const auto v4 = read_member<v4::lanes>(
        lane3 + R"({"start_time": 1.5, "duration": {"count": 9}}]}]})", "regions");
    EXPECT_EQ(v4.at(id<v3::track_tag>(A))[0].start_time, 1.5);
    // The other way round from version 3: here "duration" is the unknown key, so the 9 is passed
    // over and duration_raw stays 0.
    EXPECT_EQ(v4.at(id<v3::track_tag>(A))[0].duration_raw.count(), 0.0);

    // In version 3 the group of a region is an integer, so the object form of later layouts fails,
    // just as the integer form fails in version 10.
    const failing_case cases[] = {
        {"v3 plain start", lane3 + R"({"start_time": 1.5}]}]})", "IsObject()"},
        {"v3 group object", lane3 + R"({"group": {"value": 1}}]}]})", "kIntFlag"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(error_of([&] { read_member<v3::lanes>(c.text, "regions"); }).find(c.message),
                  std::string::npos)
            << c.what;
    }
    EXPECT_NE(error_of([&] {
                  read_member<v4::lanes>(lane3 + R"({"start_time": {"count": 1.5}}]}]})",
                                         "regions");
              }).find("IsNumber()"),
              std::string::npos);

    const auto sections = read_member<persist::table<v4::section>>(
        R"({"sections": [{"id": ")" + A + R"("}]})", "sections");
    EXPECT_EQ(sections.at(id<v2::section_tag>(A)).duration, 16.0);
    // The section gives just its id, so the duration of 16 above and this 0 are the defaults of
    // version 4.
    EXPECT_EQ(sections.at(id<v2::section_tag>(A)).start_probability, 0.0f);
    EXPECT_EQ(error_of([&] {
                  read_member<persist::table<v4::section>>(R"({"sections": [{"id": ")" + A +
                                                               R"("}, {"id": ")" + A + "\"}]}",
                                                           "sections");
              }),
              "duplicate ids? the section id " + A + " appears more than once");
}

TEST(record_readers, editor_records_of_versions_4_to_6)
{
    json_document doc;
    parse_json(
        R"({"timeline": {"ids": [")" + A + "\", \"" + A +
            R"("]}, "view": {"pixels_per_b": 40, "probability_mode": true},)"
            R"("player": {"loop_duration": 12}, "selection": {"index": 0, "data": {"time": 3}}})",
        doc);
    json_input ar(doc);
    v3::editor_timeline timeline;
    load(ar, timeline);
    // The ids of the timeline are a list, not a set: the same id twice is kept twice and is no
    // error.
    EXPECT_EQ(timeline.ids.size(), 2u);
    v3::editor e;
    // A new input over the same parsed document, so this load does not depend on where the first
    // one stopped.
    json_input ar2(doc);
    load(ar2, e);
    EXPECT_EQ(e.view.pixels_per_b, 40.0);
    EXPECT_TRUE(e.view.probability_mode);
    // Still the plain 12 from the text: no upgrade runs here, so nothing turns beats into seconds.
    EXPECT_EQ(e.player.loop_duration, 12.0);
    // In these versions the position of a cursor is a single number, where the current format has
    // a section, an index and beats.
    EXPECT_EQ(std::get<v4::cursor>(e.selection).time, 3.0);
}

} // namespace
