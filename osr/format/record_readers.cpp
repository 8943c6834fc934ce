/*
 * Fills the records from parsed JSON through a json_input cursor that stands on one value at a
 * time. The container overloads of load are thin entry points to templates such as load_list,
 * load_map and load_table, chosen by the type of the target. The record readers name their members
 * one by one with opt, or enter a nested object with in_member and read inside the callback. The
 * document readers at the end leave the common frame to read_document and supply only the part
 * that reads the arrangement.
 */
#include "osr/format/record_readers.hpp"

#include "osr/format/record_reading.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace osr::format {

bool has_member(const json_input& ar, std::string_view name)
{
    return ar.has_member(name);
}

void load_optional(json_input& ar, const char* name, std::int32_t& value)
{
    opt(ar, name, value);
}

void load_optional(json_input& ar, const char* name, seconds_t& value)
{
    opt(ar, name, value);
}

// The id overloads go through read_id instead of opt. Which one runs depends on the id's type
// alone, as their bodies are the same.
void load_optional(json_input& ar, const char* name, section_id& value)
{
    read_id(ar, name, value);
}

void load_optional(json_input& ar, const char* name, region_id& value)
{
    read_id(ar, name, value);
}

void load_optional(json_input& ar, const char* name, track_id& value)
{
    read_id(ar, name, value);
}

void load_optional(json_input& ar, const char* name, audio_file_id& value)
{
    read_id(ar, name, value);
}

void load_optional(json_input& ar, const char* name, form_id& value)
{
    read_id(ar, name, value);
}

void load_optional(json_input& ar, const char* name, uuid_for<arrangement_tag>& value)
{
    read_id(ar, name, value);
}

void load_audio_id(json_input& ar, audio_file_id& value)
{
    read_id(ar, "audio_id", value);
}

// An unknown name throws before the assignment, so value keeps what it had.
void load(json_input& ar, v3::follow_mode& value)
{
    value = util::enum_from_name_or_throw<v3::follow_mode>(ar.load_view());
}

void load(json_input& ar, v7::region_edit_mode& value)
{
    value = util::enum_from_name_or_throw<v7::region_edit_mode>(ar.load_view());
}

// Ids read as a set fail on a repeat: a text holding the same track twice is refused, not reduced
// to one entry.
void load(json_input& ar, track_id_set& ids)
{
    load_set(ar, ids);
}

void load(json_input& ar, persist::flex_vector<section_id>& ids)
{
    load_list(ar, ids);
}

void load(json_input& ar, persist::flex_vector<audio_file_id>& ids)
{
    load_list(ar, ids);
}

void load(json_input& ar, persist::flex_vector<track_id>& ids)
{
    load_list(ar, ids);
}

void load(json_input& ar, persist::flex_vector<form_id>& ids)
{
    load_list(ar, ids);
}

void load(json_input& ar, persist::flex_vector<int>& values)
{
    load_list(ar, values);
}

void load(json_input& ar, audio_file_map& files)
{
    load_map(ar, files);
}

void load(json_input& ar, probability_map& probabilities)
{
    load_map(ar, probabilities);
}

void load(json_input& ar, persist::table<v8::track>& tracks)
{
    load_table(ar, tracks);
}

void load(json_input& ar, persist::table<v6::form>& forms)
{
    load_table(ar, forms);
}

void load(json_input& ar, persist::table<v7::section>& sections)
{
    load_table(ar, sections);
}

void load(json_input& ar, persist::table<v8::section>& sections)
{
    load_table(ar, sections);
}

void load(json_input& ar, v7::lanes& lanes)
{
    load_lanes(ar, lanes);
}

void load(json_input& ar, transition_map& transitions)
{
    load_map(ar, transitions);
}

void load(json_input& ar, persist::map<std::string, double>& values)
{
    load_map(ar, values);
}

void load(json_input& ar, v8::pick_table& picks)
{
    load_table(ar, picks);
}

namespace {

// A value that is not a text, as a message names it.
std::string describe_non_text(const json_value& v)
{
    if (v.IsNumber()) {
        // The order of the tests matters. 10 is caught as unsigned, -1 fails that test and is
        // caught as signed, and 1.5 falls through to the double. Testing for whole numbers first
        // keeps all digits of large integers, which a double could round.
        if (v.IsUint64())
            return "the number " + std::to_string(v.GetUint64());
        if (v.IsInt64())
            return "the number " + std::to_string(v.GetInt64());
        return fmt::format("the number {}", v.GetDouble());
    }
    if (v.IsBool())
        return v.GetBool() ? "true" : "false";
    if (v.IsNull())
        return "null";
    // Numbers, booleans and null are handled above and load_version_text calls this only for
    // values that are not strings, so an array or an object is all that remains.
    return v.IsArray() ? "an array" : "an object";
}

} // namespace

std::string load_version_text(json_input& ar)
{
    // Only looks at the value; the cursor stays on it, so the load below reads the same value.
    const json_value& value = ar.peek();
    if (!value.IsString()) {
        // The sample version in the message is taken from a default record, so it follows that
        // default without an edit here.
        throw std::runtime_error("invalid document version: \"version\" must be a text such as \"" +
                                 version::to_string(document_record{}.version) + "\", not " +
                                 describe_non_text(value));
    }
    std::string text;
    ar.load(text);
    return text;
}

void load(json_input& ar, version& v)
{
    // Without a "version" member v keeps its value and nothing is thrown. When present, the text
    // is checked for its kind before load_minimal parses it.
    if (ar.select("version")) {
        v.load_minimal(ar, load_version_text(ar));
    }
}

void load(json_input& ar, arrangement_meta& meta)
{
    opt(ar, "meta", meta);
}

void load(json_input& ar, timeline_record& timeline)
{
    in_member(ar, "timeline", [&] { opt(ar, "ids", timeline.ids); });
}

void load(json_input& ar, grid_division_record& grid)
{
    in_member(ar, "grid_division", [&] {
        opt(ar, "div", grid.div);
        opt(ar, "tuplet", grid.tuplet);
    });
}

// Both devices share one record type, so the type cannot tell which member to enter and the caller
// passes the name.
void load(json_input& ar, device_record& device, const char* name)
{
    in_member(ar, name, [&] { opt(ar, "values", device.values); });
}

void load(json_input& ar, editor_timeline_record& t)
{
    opt(ar, "generator", t.generator);
    opt(ar, "ids", t.ids);
    opt(ar, "items", t.items);
    opt(ar, "curr", t.curr);
    opt(ar, "next", t.next);
    opt(ar, "done", t.done);
    opt(ar, "form", t.form);
    opt(ar, "gesture", t.gesture);
}

void load(json_input& ar, time_pos_record& p)
{
    opt(ar, "section_id", p.section_id);
    opt(ar, "index", p.index);
    opt(ar, "beats", p.beats);
}

void load(json_input& ar, v8::selection& selection)
{
    load_variant(ar, selection);
}

void load(json_input& ar, editor_record& e)
{
    opt(ar, "timeline", e.timeline);
    opt(ar, "view", e.view);
    opt(ar, "player", e.player);
    opt(ar, "selection", e.selection);
    opt(ar, "clipboard", e.clipboard);
}

void load(json_input& ar, v7::document_record& doc)
{
    read_document(ar, doc, [&](v7::arrangement_record& a) { read_arrangement_head(ar, a); });
}

void load(json_input& ar, v8::document_record& doc)
{
    read_document(ar, doc, [&](v8::arrangement_record& a) { read_arrangement_head(ar, a); });
}

// Differs from the version 8 reader by the arrangement's own id, which is read ahead of the shared
// head; a text without it leaves the id as it was.
void load(json_input& ar, document_record_v9& doc)
{
    read_document(ar, doc, [&](arrangement_record_v9& a) {
        load_optional(ar, "id", a.id);
        read_arrangement_head(ar, a);
    });
}

void load(json_input& ar, document_record& doc)
{
    read_document(ar, doc, [&](arrangement_record& a) {
        load_optional(ar, "id", a.id);
        read_arrangement_head(ar, a);
        // The cursor must be inside "master_chain" before the device readers run, as they look up
        // their names in the current object. If the member is missing the callback is not run and
        // both devices keep their defaults.
        in_member(ar, "master_chain", [&] {
            load(ar, a.master_chain.equaliser, "equaliser");
            load(ar, a.master_chain.limiter, "limiter");
        });
    });
}

} // namespace osr::format
