// The reading machinery of the document records, shared by
// record_readers.cpp (the records of versions 7 to 10 and those that every
// version shares) and record_readers_legacy.cpp (those that only versions 2
// to 6 hold): each reader of a container of records is much compiled code,
// too much for one unit. Each unit compiles what it uses of the machinery
// (an anonymous namespace). Internal to the library, like json_input.hpp.
#pragma once

#include "osr/format/json_input.hpp"
#include "osr/format/record_readers.hpp"
#include "osr/util/atomic_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace osr::format {

// Readers that only the two units call.
void load(json_input& ar, transition_map& transitions);
// When read meets a container it enters the array, calls the matching load and leaves the array
// again. A load reached that way starts at the elements and must not enter the node a second time.
void load(json_input& ar, persist::map<std::string, double>& values);
void load(json_input& ar, v3::pick_table& picks);
void load(json_input& ar, persist::flex_vector<std::string>& values);
void load(json_input& ar, persist::table<v2::region>& regions);
void load(json_input& ar, persist::flex_vector<v2::track>& tracks);
void load(json_input& ar, persist::flex_vector<v2::section_probability>& entries);
void load(json_input& ar, persist::flex_vector<v2::bar_count_probability>& entries);
void load(json_input& ar, v4::pick_table& picks);
void load(json_input& ar, persist::table<v3::section>& sections);
void load(json_input& ar, persist::table<v6::section>& sections);
void load(json_input& ar, v8::pick_table& picks);

namespace {

// `what` names the repeated key and its kind, so that the user can find it.
[[noreturn]] inline void duplicate_ids(const std::string& what)
{
    // The argument is a whole phrase and not a bare id, so that the sentence reads on, as in
    // "duplicate ids? the track id ... appears more than once". A caller may lengthen the phrase
    // to tell the place, as load_lanes does.
    throw std::runtime_error("duplicate ids? " + what + " appears more than once");
}

// The tag of the id is not turned into a word here: kind is passed by hand, so a key_text overload
// has to pair its id type with the right word.
template <class Tag> std::string id_text(const char* kind, const uuid_for<Tag>& id)
{
    return std::string{"the "} + kind + " id " + util::uuid_to_string(id);
}

// A key of a map, with its kind.
inline std::string key_text(const section_id& id)
{
    return id_text("section", id);
}
// Overload resolution on the key's type picks the wording. A map, set or table with a new key type
// needs an overload here, or a case in table_key_text, before its loader compiles.
inline std::string key_text(const track_id& id)
{
    return id_text("track", id);
}
inline std::string key_text(const audio_file_id& id)
{
    return id_text("audio file", id);
}
inline std::string key_text(const std::pair<section_id, section_id>& transition)
{
    // Both ends are told because the key is the ordered pair: the transition from A to B and the
    // one from B to A are different keys and may both be present.
    return "the transition from section " + util::uuid_to_string(transition.first) +
           " to section " + util::uuid_to_string(transition.second);
}
// Names are the document's own text, of any length: a message quotes at
// most this many bytes of one.
inline constexpr std::size_t max_quoted_name_bytes = 64;

// Only the type is visible here, so any string key is described as a device parameter. A container
// keyed by other names would need wording of its own.
inline std::string key_text(const std::string& name)
{
    // The limit is inclusive: a name of 64 bytes is quoted whole, while one of 65 is passed
    // through util::cut_utf8 with the limit 64 and ends in three dots.
    if (name.size() <= max_quoted_name_bytes)
        return "the device parameter \"" + name + "\"";
    return "the device parameter \"" + util::cut_utf8(name, max_quoted_name_bytes) + "...\"";
}

inline std::string key_text(const form_id& id)
{
    return id_text("form", id);
}
inline std::string key_text(const region_id& id)
{
    return id_text("region", id);
}

// The key of a record of a table, with its kind: a record's id, or what
// keys a timeline pick.
template <class Record, class Key> std::string table_key_text(const Key& key)
{
    // This case looks at the record and comes first, because the key is a bare id. key_text would
    // word it by the type of the id alone and would not say that a pick is meant.
    if constexpr (std::is_same_v<Record, v3::timeline_pick>) {
        return "the timeline pick of region " + util::uuid_to_string(key);
    } else if constexpr (std::is_same_v<Key, v4::pick_key>) {
        // The item number belongs to the key, so one region picked in items 2 and 5 is no repeat.
        // The message gives both parts, as the region alone would not single out the pick.
        return "the timeline pick of region " + util::uuid_to_string(key.first) + " in item " +
               std::to_string(key.second);
    } else {
        return key_text(key);
    }
}

// Takes the key function out of a table's type, so that load_table can compute the key of a record
// by itself. The primary template has no body: using it with anything but a persist::table does
// not compile.
template <class T> struct table_key_of;
template <class T, class K, class H, class E> struct table_key_of<persist::table<T, K, H, E>>
{
    using fn = K;
};

// The counterpart of duplicate_ids for load_set, where the repeated thing is the element itself
// and not the key of a record.
[[noreturn]] inline void duplicate_items(const std::string& what)
{
    throw std::runtime_error("duplicate items? " + what + " appears more than once in a set");
}

// One value at the cursor, by its kind. Objects and arrays are entered and
// left here.
template <class T> void read(json_input& ar, T& value);

// Reads `name` into `value` when the object has it.
template <class T> void opt(json_input& ar, const char* name, T& value)
{
    // A missing member is no error: value keeps what it held, which for a freshly made record is
    // its default. A misspelt name therefore goes unnoticed, as the member just stays at its
    // default.
    if (ar.select(name)) {
        read(ar, value);
    }
}

// A member that must be there.
template <class T> void req(json_input& ar, const char* name, T& value)
{
    // Unlike opt, this does not ask whether the member exists and reads in any case. It suits the
    // fixed parts of an encoding, such as the key and value of a map entry.
    ar.set_next_name(name);
    read(ar, value);
}

// Enters the value at the cursor, runs `f`, leaves it.
template <class F> void in_node(json_input& ar, F&& f)
{
    // The two calls have to stay paired around f, since whatever is read next relies on the cursor
    // being back at the outer level. An exception from f skips finish_node, so reading cannot go
    // on with the same ar after one.
    ar.start_node();
    f();
    ar.finish_node();
}

// These traits let read choose its branch at compile time. They match the exact type, so T must
// come without const or reference, as it does when deduced from a T& to a mutable member.
template <class> struct is_uuid : std::false_type
{
};
template <class Tag> struct is_uuid<uuid_for<Tag>> : std::true_type
{
};
template <class> struct is_optional : std::false_type
{
};
template <class T> struct is_optional<std::optional<T>> : std::true_type
{
};
template <class> struct is_pair : std::false_type
{
};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type
{
};

// Record members, one overload per record.
inline void read_members(json_input& ar, arrangement_meta& m)
{
    // The strings are the names in the document, and the emitter in record_writers.cpp writes the
    // same ones for the records it knows. Renaming one on one side only makes opt skip the member
    // silently.
    opt(ar, "artist_name", m.artist_name);
    opt(ar, "track_title", m.track_title);
}

inline void read_members(json_input& ar, signature_record& s)
{
    opt(ar, "beats_per_bar", s.beats_per_bar);
    opt(ar, "beat_unit", s.beat_unit);
}

inline void read_members(json_input& ar, v7::region_group& g)
{
    opt(ar, "use_pre_v7_semantics", g.use_pre_v7_semantics);
    opt(ar, "value", g.value);
}

inline void read_members(json_input& ar, v3::track& t)
{
    opt(ar, "id", t.id);
    opt(ar, "name", t.name);
    opt(ar, "gain", t.gain);
    opt(ar, "panning", t.panning);
    opt(ar, "audio_outputs", t.audio_outputs);
}

inline void read_members(json_input& ar, v8::track& t)
{
    opt(ar, "id", t.id);
    opt(ar, "name", t.name);
    opt(ar, "gain", t.gain);
    opt(ar, "panning", t.panning);
    opt(ar, "audio_outputs", t.audio_outputs);
    // The one member that v3::track does not have. A track without it in the document keeps the
    // default of the record.
    opt(ar, "audio_inputs", t.audio_inputs);
}

inline void read_members(json_input& ar, v3::region& r)
{
    opt(ar, "id", r.id);
    // load_audio_id gets no member name, so finding the member is its own business. The picks
    // differ: read_pick_members reads audio_id with a plain opt.
    load_audio_id(ar, r.audio_id);
    opt(ar, "probability", r.probability);
    opt(ar, "group", r.group);
    opt(ar, "start_time", r.start_time);
    opt(ar, "duration", r.duration);
    opt(ar, "buffer_start", r.buffer_start);
    opt(ar, "fade_in_duration", r.fade_in_duration);
    opt(ar, "fade_out_duration", r.fade_out_duration);
    opt(ar, "linked_region_id", r.linked_region_id);
}

inline void read_members(json_input& ar, v4::region& r)
{
    opt(ar, "id", r.id);
    load_audio_id(ar, r.audio_id);
    opt(ar, "probability", r.probability);
    opt(ar, "group", r.group);
    opt(ar, "start_time", r.start_time);
    // The name changed along with the record: v3::region reads "duration". Reading a region
    // through the overload of the wrong version would raise no error and leave the length at its
    // default.
    opt(ar, "duration_raw", r.duration_raw);
    opt(ar, "buffer_start", r.buffer_start);
    opt(ar, "fade_in_duration", r.fade_in_duration);
    opt(ar, "fade_out_duration", r.fade_out_duration);
    opt(ar, "linked_region_id", r.linked_region_id);
}

inline void read_members(json_input& ar, v7::region& r)
{
    opt(ar, "id", r.id);
    load_audio_id(ar, r.audio_id);
    opt(ar, "probability", r.probability);
    opt(ar, "group", r.group);
    opt(ar, "start_time", r.start_time);
    opt(ar, "duration_raw", r.duration_raw);
    opt(ar, "buffer_start", r.buffer_start);
    opt(ar, "fade_in_duration", r.fade_in_duration);
    opt(ar, "fade_out_duration", r.fade_out_duration);
    opt(ar, "linked_region_id", r.linked_region_id);
    // Gain and mute are what this record adds to the members of v4::region. The members before
    // them repeat that list name for name.
    opt(ar, "gain", r.gain);
    opt(ar, "mute", r.mute);
}

inline void read_members(json_input& ar, v6::form& f)
{
    opt(ar, "id", f.id);
    opt(ar, "name", f.name);
    // The probabilities stand in the form here. v3::section and v4::section carry
    // start_probability and section_probabilities themselves, while v6::section and the later
    // sections read neither.
    opt(ar, "start_probabilities", f.start_probabilities);
    opt(ar, "transition_probabilities", f.transition_probabilities);
}

inline void read_members(json_input& ar, v4::section& s)
{
    opt(ar, "id", s.id);
    opt(ar, "name", s.name);
    // The names are those of v3::section, but read decodes by the type of the field, so the same
    // call can expect another JSON shape for the duration in each of the two records.
    opt(ar, "duration", s.duration);
    opt(ar, "start_probability", s.start_probability);
    opt(ar, "section_probabilities", s.section_probabilities);
    opt(ar, "regions", s.regions);
}

inline void read_members(json_input& ar, v7::section& s)
{
    opt(ar, "id", s.id);
    opt(ar, "name", s.name);
    opt(ar, "duration", s.duration);
    opt(ar, "regions", s.regions);
}

inline void read_members(json_input& ar, v8::section& s)
{
    opt(ar, "id", s.id);
    opt(ar, "name", s.name);
    opt(ar, "duration", s.duration);
    opt(ar, "regions", s.regions);
    // Tempo and signature of a single section, absent from v7::section. The arrangement has
    // members of the same names, read by read_arrangement_head.
    opt(ar, "bpm", s.bpm);
    opt(ar, "signature", s.signature);
}

// Shared by the picks of versions 3, 4 and 8, whose members have the same names. As a template it
// lets the field types differ: each opt decodes by the type that Pick declares.
template <class Pick> void read_pick_members(json_input& ar, Pick& p)
{
    opt(ar, "item_index", p.item_index);
    opt(ar, "track_index", p.track_index);
    opt(ar, "region_index", p.region_index);
    opt(ar, "track_id", p.track_id);
    opt(ar, "section_id", p.section_id);
    opt(ar, "region_id", p.region_id);
    opt(ar, "audio_id", p.audio_id);
    opt(ar, "start", p.start);
    opt(ar, "end", p.end);
}
inline void read_members(json_input& ar, v4::timeline_pick& p)
{
    // Only a forward, but a needed one: load_table and read know records by read_members alone and
    // would not find read_pick_members.
    read_pick_members(ar, p);
}
inline void read_members(json_input& ar, v8::timeline_pick& p)
{
    read_pick_members(ar, p);
}

inline void read_members(json_input& ar, v4::cursor& c)
{
    opt(ar, "tracks", c.tracks);
    opt(ar, "time", c.time);
    // The anchor is missing from v3::cursor. Likewise v4::time_selection has two anchors that
    // v3::time_selection lacks.
    opt(ar, "track_anchor", c.track_anchor);
}
inline void read_members(json_input& ar, v4::time_selection& t)
{
    opt(ar, "tracks", t.tracks);
    opt(ar, "start", t.start);
    opt(ar, "end", t.end);
    opt(ar, "time_anchor", t.time_anchor);
    opt(ar, "track_anchor", t.track_anchor);
}
inline void read_members(json_input& ar, v4::region_selection& r)
{
    opt(ar, "regions", r.regions);
}
inline void read_members(json_input& ar, v8::cursor& c)
{
    opt(ar, "tracks", c.tracks);
    opt(ar, "time", c.time);
    opt(ar, "track_anchor", c.track_anchor);
}
inline void read_members(json_input& ar, v8::time_selection& t)
{
    opt(ar, "tracks", t.tracks);
    opt(ar, "start", t.start);
    opt(ar, "end", t.end);
    opt(ar, "time_anchor", t.time_anchor);
    opt(ar, "track_anchor", t.track_anchor);
}
inline void read_members(json_input& ar, v8::region_selection& r)
{
    opt(ar, "regions", r.regions);
}
inline void read_members(json_input& ar, time_pos_record& p)
{
    // Adapts a record that has a load of its own to the read_members interface. read has entered
    // the object by then, so load works on the members directly. The similar one-line overloads
    // below do the same.
    load(ar, p);
}
inline void read_members(json_input& ar, editor_timeline_record& t)
{
    load(ar, t);
}
inline void read_members(json_input& ar, v3::view& v)
{
    load(ar, v);
}
inline void read_members(json_input& ar, v3::player& p)
{
    load(ar, p);
}
inline void read_members(json_input& ar, v7::view& v)
{
    // No name is passed, so load itself has to find its data while the cursor is still in the view
    // object. v3::document_view instead reads its grid division with opt, as a named member.
    load(ar, v.grid_division);
    opt(ar, "offset_x", v.offset_x);
    opt(ar, "offset_y", v.offset_y);
    // The scale has a different name in view_record, pixels_per_s. A value stored under one name
    // is thus never taken for the other.
    opt(ar, "pixels_per_b", v.pixels_per_b);
    opt(ar, "track_height_em", v.track_height_em);
    opt(ar, "follow", v.follow);
    opt(ar, "edit_mode", v.edit_mode);
    opt(ar, "last_snap", v.last_snap);
}
inline void read_members(json_input& ar, view_record& v)
{
    load(ar, v.grid_division);
    opt(ar, "offset_x", v.offset_x);
    opt(ar, "offset_y", v.offset_y);
    opt(ar, "pixels_per_s", v.pixels_per_s);
    opt(ar, "track_height_em", v.track_height_em);
    opt(ar, "follow", v.follow);
    opt(ar, "edit_mode", v.edit_mode);
    opt(ar, "last_snap", v.last_snap);
    opt(ar, "waveform_zoom", v.waveform_zoom);
}
inline void read_members(json_input& ar, player_record& p)
{
    // These three go through load_optional while the rest use opt, and v3::document_player uses
    // opt for the same three names. The calls are not interchangeable merely because the names
    // agree.
    load_optional(ar, "start_time", p.start_time);
    load_optional(ar, "loop_start_time", p.loop_start_time);
    load_optional(ar, "loop_duration", p.loop_duration);
    opt(ar, "loop_enabled", p.loop_enabled);
    opt(ar, "dynamic", p.dynamic);
    opt(ar, "expand", p.expand);
    opt(ar, "solo", p.solo);
    opt(ar, "mute", p.mute);
    opt(ar, "repeat", p.repeat);
    opt(ar, "selection_loop_enabled", p.selection_loop_enabled);
    opt(ar, "premute", p.premute);
    opt(ar, "repeat_on_end", p.repeat_on_end);
    opt(ar, "random_form", p.random_form);
    opt(ar, "certainty", p.certainty);
}
inline void read_members(json_input& ar, v4::selection& s)
{
    load(ar, s);
}
inline void read_members(json_input& ar, v8::selection& s)
{
    load(ar, s);
}
inline void read_members(json_input& ar, v7::editor& e)
{
    // The timeline is an object of its own here, entered before load runs on its members. In
    // v3::document_editor and v4::editor the same kind of load runs directly in the editor object,
    // so moving a call from one to the other changes where it looks.
    in_member(ar, "timeline", [&] { load(ar, e.timeline); });
    opt(ar, "view", e.view);
    opt(ar, "player", e.player);
    opt(ar, "selection", e.selection);
    opt(ar, "clipboard", e.clipboard);
}
inline void read_members(json_input& ar, editor_record& e)
{
    load(ar, e);
}

// Records of version 2, camel-case.
inline void read_members(json_input& ar, v2::region& r)
{
    opt(ar, "id", r.id);
    opt(ar, "sectionId", r.sectionId);
    opt(ar, "trackId", r.trackId);
    opt(ar, "probability", r.probability);
    // The members whose names end in Ms are stored as the document has them. Nothing is converted
    // to seconds here, so code that uses this record has to mind the unit.
    opt(ar, "durationMs", r.durationMs);
    opt(ar, "bufferStartTimeMs", r.bufferStartTimeMs);
    opt(ar, "bufferDurationMs", r.bufferDurationMs);
    opt(ar, "startTimeMs", r.startTimeMs);
    opt(ar, "fadeInDurationMs", r.fadeInDurationMs);
    opt(ar, "fadeOutDurationMs", r.fadeOutDurationMs);
    opt(ar, "hasGroup", r.hasGroup);
    opt(ar, "groupNum", r.groupNum);
    opt(ar, "loopCount", r.loopCount);
    opt(ar, "retestLoop", r.retestLoop);
    opt(ar, "soundfileName", r.soundfileName);
}
inline void read_members(json_input& ar, v2::track& t)
{
    opt(ar, "id", t.id);
    opt(ar, "name", t.name);
    opt(ar, "gain", t.gain);
    opt(ar, "panning", t.panning);
    opt(ar, "audioOutputs", t.audioOutputs);
}
inline void read_members(json_input& ar, v2::section_probability& p)
{
    // An entry is a pair of facts that mean nothing apart, so both are read with req. The same
    // goes for the three members of a bar count entry below.
    req(ar, "id", p.id);
    req(ar, "probability", p.probability);
}
inline void read_members(json_input& ar, v2::bar_count_probability& p)
{
    req(ar, "id", p.id);
    req(ar, "count", p.count);
    req(ar, "probability", p.probability);
}
inline void read_members(json_input& ar, v2::section& s)
{
    opt(ar, "id", s.id);
    opt(ar, "name", s.name);
    opt(ar, "probability", s.probability);
    // The document wraps this number in an object of its own. The lambda reads the one inner
    // member in place, so no separate read_members overload is needed for the wrapper.
    in_member(ar, "endingProbability",
              [&] { opt(ar, "probability", s.endingProbability.probability); });
    opt(ar, "sectionProbabilities", s.sectionProbabilities);
    opt(ar, "barCountProbabilities", s.barCountProbabilities);
}
inline void read_members(json_input& ar, v2::editor& e)
{
    opt(ar, "currentView", e.currentView);
    // The document nests deeper than the record. A scroll position at sectionEditor, transform,
    // scroll, x in the editor object ends up in e.scroll.x, and the members of the two outer
    // levels land directly in e. The nesting of the lambdas must follow the document, as each opt
    // looks only in the object entered last.
    in_member(ar, "sectionEditor", [&] {
        opt(ar, "currentSectionId", e.currentSectionId);
        opt(ar, "gridDivision", e.gridDivision);
        in_member(ar, "transform", [&] {
            opt(ar, "viewportWidth", e.viewportWidth);
            opt(ar, "viewportHeight", e.viewportHeight);
            opt(ar, "trackHeight", e.trackHeight);
            opt(ar, "widthMs", e.widthMs);
            in_member(ar, "scroll", [&] {
                opt(ar, "x", e.scroll.x);
                opt(ar, "y", e.scroll.y);
            });
        });
        // Back in sectionEditor: the lambda for transform has ended, so these are its siblings and
        // not its members.
        opt(ar, "currentTimeS", e.currentTimeS);
        opt(ar, "loopDurationS", e.loopDurationS);
        opt(ar, "loopIsEnabled", e.loopIsEnabled);
        opt(ar, "loopStartTimeS", e.loopStartTimeS);
        opt(ar, "playbackMode", e.playbackMode);
    });
}

// Records of versions 3 to 6 that no later version reads.
inline void read_members(json_input& ar, v3::section& s)
{
    opt(ar, "id", s.id);
    opt(ar, "name", s.name);
    opt(ar, "duration", s.duration);
    opt(ar, "start_probability", s.start_probability);
    opt(ar, "section_probabilities", s.section_probabilities);
    opt(ar, "regions", s.regions);
}
inline void read_members(json_input& ar, v6::section& s)
{
    opt(ar, "id", s.id);
    opt(ar, "name", s.name);
    opt(ar, "duration", s.duration); // a plain number from version 4 on
    opt(ar, "regions", s.regions);
}
inline void read_members(json_input& ar, v3::timeline_pick& p)
{
    read_pick_members(ar, p);
}
inline void read_members(json_input& ar, v3::cursor& c)
{
    opt(ar, "tracks", c.tracks);
    opt(ar, "time", c.time);
}
inline void read_members(json_input& ar, v3::time_selection& t)
{
    opt(ar, "tracks", t.tracks);
    opt(ar, "start", t.start);
    opt(ar, "end", t.end);
}
inline void read_members(json_input& ar, v3::region_selection& r)
{
    opt(ar, "regions", r.regions);
}
inline void read_members(json_input& ar, v3::document_view& v)
{
    opt(ar, "grid_division", v.grid_division);
    opt(ar, "offset_x", v.offset_x);
    opt(ar, "offset_y", v.offset_y);
    opt(ar, "pixels_per_s", v.pixels_per_s);
    opt(ar, "track_height_em", v.track_height_em);
    opt(ar, "follow", v.follow);
    // Read only by this view; v7::view and view_record have edit_mode and last_snap instead.
    opt(ar, "probability_mode", v.probability_mode);
}
inline void read_members(json_input& ar, v3::document_player& p)
{
    opt(ar, "start_time", p.start_time);
    opt(ar, "loop_start_time", p.loop_start_time);
    opt(ar, "loop_duration", p.loop_duration);
    opt(ar, "loop_enabled", p.loop_enabled);
    opt(ar, "dynamic", p.dynamic);
    opt(ar, "expand", p.expand);
    opt(ar, "solo", p.solo);
    opt(ar, "mute", p.mute);
}
// Declared ahead of its definition, which follows load_variant because it calls that template.
inline void read_members(json_input& ar, v3::selection& s);
inline void read_members(json_input& ar, v3::document_editor& e)
{
    load(ar, e.timeline);
    opt(ar, "view", e.view);
    opt(ar, "player", e.player);
    opt(ar, "selection", e.selection);
    opt(ar, "clipboard", e.clipboard);
}
inline void read_members(json_input& ar, v4::editor& e)
{
    load(ar, e.timeline);
    opt(ar, "view", e.view);
    opt(ar, "player", e.player);
    opt(ar, "selection", e.selection);
    opt(ar, "clipboard", e.clipboard);
}
inline void read_members(json_input& ar, v3::editor& e)
{
    load(ar, e);
}

// The container traits for read. Spelling out the hash and equality parameters makes them match a
// container whatever it is instantiated with, not just one with the default arguments.
template <class T> struct is_table : std::false_type
{
};
template <class T, class K, class H, class E>
struct is_table<persist::table<T, K, H, E>> : std::true_type
{
};
template <class T> struct is_map : std::false_type
{
};
template <class K, class V, class H, class E>
struct is_map<persist::map<K, V, H, E>> : std::true_type
{
};
template <class T> struct is_flex : std::false_type
{
};
template <class T> struct is_flex<persist::flex_vector<T>> : std::true_type
{
};
template <class T> struct is_set : std::false_type
{
};
template <class T, class H, class E> struct is_set<persist::set<T, H, E>> : std::true_type
{
};

// Elements of the entered array into a table keyed by each record.
template <class Table> void load_table(json_input& ar, Table& table)
{
    using record = std::decay_t<decltype(*table.begin())>;
    // The records go into a local table, and the argument is assigned only at the very end. If an
    // element fails to read or a key repeats, the caller's table is unchanged. An empty array
    // gives an empty table.
    const std::size_t n = ar.load_size();
    Table result;
    // The first repeat is told once every element has been read.
    std::optional<typename Table::key_type> repeated;
    for (std::size_t i = 0; i < n; ++i) {
        // A new record for each element, so a member missing from one element gets its default and
        // not the value of the element before.
        record r{};
        in_node(ar, [&] { read_members(ar, r); });
        const std::size_t before = result.size();
        // The key is copied out before the record is moved into the table, because the message may
        // need it afterwards.
        typename Table::key_type key = typename table_key_of<Table>::fn{}(r);
        result = result.insert(std::move(r));
        // insert returns a new table and replaces a record with the same key, so a size that does
        // not grow betrays the repeat. With keys A, B, A the sizes run 1, 2, 2 and the third
        // element sets repeated to A. Only the first repeat is kept.
        if (result.size() == before && !repeated) {
            repeated = std::move(key);
        }
    }
    // Thrown after the loop, so a malformed element further on reports its own error in preference
    // to the repeat.
    if (repeated) {
        duplicate_ids(table_key_text<record>(*repeated));
    }
    table = std::move(result);
}

// Elements {"key", "value"} of the entered array.
template <class Map> void load_map(json_input& ar, Map& map)
{
    using entry = std::decay_t<decltype(*map.begin())>;
    using key_type = std::remove_const_t<typename entry::first_type>;
    using mapped_type = typename entry::second_type;
    const std::size_t n = ar.load_size();
    Map result;
    std::optional<std::string> repeated;
    for (std::size_t i = 0; i < n; ++i) {
        key_type key{};
        mapped_type value{};
        in_node(ar, [&] {
            // Both parts are required: with opt, an entry without a key would silently be filed
            // under the default key.
            req(ar, "key", key);
            req(ar, "value", value);
        });
        // The lookup must come before set, which would replace the earlier value and hide the
        // repeat. The text is made here as well, because the key is moved away in the next
        // statement.
        if (!repeated && result.find(key)) {
            repeated = key_text(key);
        }
        result = result.set(std::move(key), std::move(value));
    }
    if (repeated) {
        duplicate_ids(*repeated);
    }
    map = std::move(result);
}

template <class T> void load_list(json_input& ar, persist::flex_vector<T>& list)
{
    const std::size_t n = ar.load_size();
    // Here an empty array differs from the other loaders: load_table, load_map and load_set
    // replace their target with an empty container, while a list keeps its contents.
    if (n == 0) {
        return; // the default stays
    }
    // Collected in a vector first, so that the persistent list is built in one go from a range. If
    // an element throws, the target list has not been touched.
    std::vector<T> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        T v{};
        // Calls read and not read_members, since the elements may be plain numbers, strings or ids
        // as well as records.
        read(ar, v);
        items.push_back(std::move(v));
    }
    list = persist::flex_vector<T>(items.begin(), items.end());
}

template <class Set> void load_set(json_input& ar, Set& set)
{
    using T = std::decay_t<decltype(*set.begin())>;
    const std::size_t n = ar.load_size();
    Set result;
    std::optional<T> repeated;
    for (std::size_t i = 0; i < n; ++i) {
        T v{};
        read(ar, v);
        const std::size_t before = result.size();
        // v is copied into the set and not moved, as it is still needed when the size shows a
        // repeat. The test is the one load_table uses.
        result = result.insert(v);
        if (result.size() == before && !repeated) {
            repeated = v;
        }
    }
    if (repeated) {
        // The elements serve as their own keys, so the element type of any set loaded here needs a
        // key_text overload.
        duplicate_items(key_text(*repeated));
    }
    set = std::move(result);
}

// Lanes: track id to the list of that track's regions.
template <class Lanes> void load_lanes(json_input& ar, Lanes& lanes)
{
    using list = typename std::decay_t<decltype(*lanes.begin())>::second_type;
    using region = std::decay_t<decltype(*std::declval<list>().begin())>;
    const std::size_t n = ar.load_size();
    Lanes result;
    std::optional<track_id> repeated;
    // One buffer serves all lanes. It is cleared at the start of a lane, so three regions in the
    // first and one in the second give lists of three and one, while the capacity is reused.
    std::vector<region> items;
    for (std::size_t i = 0; i < n; ++i) {
        track_id key;
        list regions;
        in_node(ar, [&] {
            req(ar, "key", key);
            ar.set_next_name("value");
            // The value of a lane is the array of regions itself, so it is entered by hand and
            // read in the inner loop. A lane with no regions is kept, with an empty list.
            in_node(ar, [&] {
                const std::size_t m = ar.load_size();
                items.clear();
                for (std::size_t j = 0; j < m; ++j) {
                    region r{};
                    in_node(ar, [&] { read_members(ar, r); });
                    items.push_back(std::move(r));
                }
                regions = list(items.begin(), items.end());
            });
        });
        // As in load_map, the check has to precede set, which would overwrite the first lane of
        // the track. Only the id is remembered, and its text is made after the loop.
        if (!repeated && result.find(key)) {
            repeated = key;
        }
        result = result.set(key, std::move(regions));
    }
    if (repeated) {
        // The added words tell this case from a repeated id in the table of tracks, where the same
        // track id would otherwise give the same message.
        duplicate_ids(key_text(*repeated) + " in a section's lanes");
    }
    lanes = std::move(result);
}

template <class Variant, std::size_t I = 0> void emplace_index(Variant& v, std::size_t index)
{
    // Turns a number known only at run time into the template argument that emplace needs, by
    // trying I = 0, 1, 2 and so on. For index 2 the calls with 0 and 1 pass it on and the third
    // emplaces. Past the last alternative the recursion ends and leaves v as it was, so
    // load_variant checks the range first.
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index == I) {
            v.template emplace<I>();
        } else {
            emplace_index<Variant, I + 1>(v, index);
        }
    }
}

template <class Variant> void load_variant(json_input& ar, Variant& v)
{
    // Signed, so that a negative number can be told from one that is too large. Cast to size_t
    // before the first check, -1 would become a huge index and be reported as the other error.
    std::int32_t index = 0;
    req(ar, "index", index);
    if (index < 0) {
        throw cereal::Exception("Error traversing variant during load");
    }
    if (static_cast<std::size_t>(index) >= std::variant_size_v<Variant>) {
        // cereal::Exception derives from std::runtime_error, so a handler for the latter catches
        // this as well as the duplicate errors.
        throw cereal::Exception("Invalid 'index' selector when deserializing std::variant");
    }
    Variant result;
    // The alternative has to exist before its data is read, since std::visit picks the
    // read_members overload by the alternative that result holds.
    emplace_index(result, static_cast<std::size_t>(index));
    ar.set_next_name("data");
    in_node(ar, [&] { std::visit([&](auto& alt) { read_members(ar, alt); }, result); });
    v = std::move(result);
}

inline void read_members(json_input& ar, v3::selection& s)
{
    load_variant(ar, s);
}

template <class T> void read(json_input& ar, T& value)
{
    // The types are compared exactly. An integer type that is not in this list falls through to
    // the last branch and compiles only if it has a read_members overload, so a new number type
    // belongs here.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> ||
                  std::is_same_v<T, float>) {
        ar.load(value);
    } else if constexpr (is_uuid<T>::value) {
        // An id is a JSON string. The view is parsed at once into the two 64-bit halves and not
        // kept.
        const auto [w0, w1] = util::detail::parse_uuid_words(ar.load_view());
        value = T{w0, w1};
    } else if constexpr (std::is_same_v<T, util::random_engine>) {
        std::string text;
        ar.load(text);
        // The engine's state is stored as text and rebuilt by its constructor from a string. The
        // emitter makes that text by converting the engine to a string.
        value = util::random_engine(text);
    } else if constexpr (std::is_same_v<T, seconds_t>) {
        double count = 0.0;
        // A duration is an object with one member, so 2.5 seconds stand as {"count": 2.5} and not
        // as a bare number.
        in_node(ar, [&] { req(ar, "count", count); });
        value = seconds_t{count};
    } else if constexpr (std::is_same_v<T, placeholder>) {
        // A placeholder has no contents, but its node must still be entered and left so that the
        // cursor passes it like any other value.
        ar.start_node();
        ar.finish_node();
    } else if constexpr (std::is_enum_v<T>) {
        // No node is entered around an enumeration; its load overload reads the value at the
        // cursor itself.
        load(ar, value);
    } else if constexpr (is_optional<T>::value) {
        in_node(ar, [&] {
            bool empty = false;
            req(ar, "nullopt", empty);
            // With nullopt true the data member is not looked at. Otherwise emplace makes a new
            // default value first, so members missing from data do not keep what the optional held
            // before.
            if (empty) {
                value.reset();
            } else {
                value.emplace();
                req(ar, "data", *value);
            }
        });
    } else if constexpr (is_pair<T>::value) {
        in_node(ar, [&] {
            req(ar, "first", value.first);
            req(ar, "second", value.second);
        });
    } else if constexpr (is_table<T>::value || is_map<T>::value || is_flex<T>::value ||
                         is_set<T>::value) {
        in_node(ar, [&] { load(ar, value); });
    } else {
        // Any remaining type is taken for a record. This template is defined after the
        // read_members overloads of this header because argument-dependent lookup does not reach
        // into an anonymous namespace; an overload declared further down would not be found.
        in_node(ar, [&] { read_members(ar, value); });
    }
}

template <class Tag> void read_id(json_input& ar, const char* name, uuid_for<Tag>& id)
{
    // The parameter type restricts this to ids: passing any other field is a compile error, where
    // opt would accept it.
    opt(ar, name, id);
}

// The arrangement members that versions 7 to 10 share, up to the tracks.
template <class A> void read_arrangement_head(json_input& ar, A& a)
{
    // The id and the master_chain that the emitter writes into an arrangement are not read here,
    // so a caller whose version has them must read them itself.
    opt(ar, "generator", a.generator);
    load(ar, a.meta);
    opt(ar, "bpm", a.bpm);
    opt(ar, "signature", a.signature);
    opt(ar, "master_gain", a.master_gain);
    opt(ar, "master_panning", a.master_panning);
    opt(ar, "audio_files", a.audio_files);
    opt(ar, "tracks", a.tracks);
    opt(ar, "forms", a.forms);
    opt(ar, "sections", a.sections);
    opt(ar, "audio_file_order", a.audio_file_order);
    opt(ar, "track_order", a.track_order);
    opt(ar, "section_order", a.section_order);
    opt(ar, "form_order", a.form_order);
    load(ar, a.timeline);
    load_optional(ar, "current_form", a.current_form);
}

template <class Doc, class F> void read_document(json_input& ar, Doc& doc, F&& arrangement_members)
{
    load(ar, doc.version);
    // What an arrangement holds depends on the version, so the caller passes the reader for it as
    // a function. It runs with the cursor inside the arrangement object, and the parts around it
    // are the same for each Doc.
    in_member(ar, "arrangement", [&] { arrangement_members(doc.arrangement); });
    opt(ar, "editor", doc.editor);
    opt(ar, "saved_with_melvador_version", doc.saved_with_melvador_version);
}

// The arrangement members that versions 3 to 6 share, up to the tracks.
template <class A> void read_old_arrangement_head(json_input& ar, A& a)
{
    opt(ar, "generator", a.generator);
    load(ar, a.meta);
    // Version 3 calls the tempo by another name, in the document and in the record alike. The
    // choice has to be if constexpr, as a plain if would demand both fields of every arrangement
    // type.
    if constexpr (std::is_same_v<A, v3::arrangement>) {
        opt(ar, "tempo", a.tempo);
    } else {
        opt(ar, "bpm", a.bpm);
    }
    opt(ar, "beats_per_bar", a.beats_per_bar);
    opt(ar, "master_gain", a.master_gain);
    opt(ar, "master_panning", a.master_panning);
    opt(ar, "audio_files", a.audio_files);
    opt(ar, "tracks", a.tracks);
}

template <class A> void read_old_orders(json_input& ar, A& a)
{
    // Kept apart from the head so that a caller can read other members in between. There is no
    // form_order, unlike in read_arrangement_head.
    opt(ar, "audio_file_order", a.audio_file_order);
    opt(ar, "track_order", a.track_order);
    opt(ar, "section_order", a.section_order);
}

} // namespace

} // namespace osr::format
