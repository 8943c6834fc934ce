// The readers of the records of versions 2 to 6 (see record_reading.hpp).
#include "osr/format/record_readers.hpp"

#include "osr/format/record_reading.hpp"

#include <cstdint>
#include <string>

namespace osr::format {

void load(json_input& ar, persist::table<v3::track>& tracks)
{
    load_table(ar, tracks);
}

void load(json_input& ar, persist::table<v4::section>& sections)
{
    load_table(ar, sections);
}

void load(json_input& ar, v3::lanes& lanes)
{
    load_lanes(ar, lanes);
}

// Versions 3 and 4 have lane types of their own, so the shared template needs an entry point for
// each.
void load(json_input& ar, v4::lanes& lanes)
{
    load_lanes(ar, lanes);
}

void load(json_input& ar, persist::flex_vector<std::string>& values)
{
    load_list(ar, values);
}

// Regions form a table, so a repeated id fails the read, while the tracks and sections of version
// 2 are lists whose order is that of the JSON array.
void load(json_input& ar, persist::table<v2::region>& regions)
{
    load_table(ar, regions);
}

void load(json_input& ar, persist::flex_vector<v2::track>& tracks)
{
    load_list(ar, tracks);
}

void load(json_input& ar, persist::flex_vector<v2::section_probability>& entries)
{
    load_list(ar, entries);
}

void load(json_input& ar, persist::flex_vector<v2::bar_count_probability>& entries)
{
    load_list(ar, entries);
}

void load(json_input& ar, persist::flex_vector<v2::section>& sections)
{
    load_list(ar, sections);
}

// The names are the JSON keys, letter for letter, with the mixed case of "beatsPerBar" and
// "soundfileNames". A misspelt key here would not raise an error: the member would count as absent
// and keep its default.
void load(json_input& ar, v2::arrangement& a)
{
    opt(ar, "tempo", a.tempo);
    opt(ar, "beatsPerBar", a.beatsPerBar);
    opt(ar, "soundfileNames", a.soundfileNames);
    opt(ar, "regions", a.regions);
    opt(ar, "tracks", a.tracks);
    opt(ar, "sections", a.sections);
}

// Spells out the steps itself instead of using read_document as the later versions do. The
// arrangement's reader expects an opened object, so in_member enters it first.
void load(json_input& ar, v2::document_record& doc)
{
    load(ar, doc.version);
    in_member(ar, "arrangement", [&] { load(ar, doc.arrangement); });
    opt(ar, "editor", doc.editor);
    // Stepped over: version 2 kept no build identifier of its own.
    placeholder build;
    opt(ar, "saved_with_melvador_version", build);
}

void load(json_input& ar, v3::pick_table& picks)
{
    load_table(ar, picks);
}

void load(json_input& ar, persist::table<v3::section>& sections)
{
    load_table(ar, sections);
}

void load(json_input& ar, persist::table<v6::section>& sections)
{
    load_table(ar, sections);
}

void load(json_input& ar, v4::pick_table& picks)
{
    load_table(ar, picks);
}

void load(json_input& ar, v3::editor_timeline& timeline)
{
    in_member(ar, "timeline", [&] {
        opt(ar, "generator", timeline.generator);
        opt(ar, "ids", timeline.ids);
    });
}

// The scale is read as "pixels_per_b", where the current view record has pixels_per_s, so this
// view needs a reader of its own.
void load(json_input& ar, v3::view& v)
{
    opt(ar, "grid_division", v.grid_division);
    opt(ar, "offset_x", v.offset_x);
    opt(ar, "offset_y", v.offset_y);
    opt(ar, "pixels_per_b", v.pixels_per_b);
    opt(ar, "track_height_em", v.track_height_em);
    opt(ar, "follow", v.follow);
    opt(ar, "probability_mode", v.probability_mode);
    opt(ar, "last_snap", v.last_snap);
}

// The current player record also has repeat_on_end, random_form and certainty. They are not read
// here, so a text that holds them has them ignored.
void load(json_input& ar, v3::player& p)
{
    opt(ar, "start_time", p.start_time);
    opt(ar, "loop_start_time", p.loop_start_time);
    opt(ar, "loop_duration", p.loop_duration);
    opt(ar, "loop_enabled", p.loop_enabled);
    opt(ar, "dynamic", p.dynamic);
    opt(ar, "expand", p.expand);
    opt(ar, "solo", p.solo);
    opt(ar, "mute", p.mute);
    opt(ar, "repeat", p.repeat);
    opt(ar, "selection_loop_enabled", p.selection_loop_enabled);
    opt(ar, "premute", p.premute);
}

void load(json_input& ar, v4::selection& selection)
{
    load_variant(ar, selection);
}

void load(json_input& ar, v3::editor& e)
{
    opt(ar, "timeline", e.timeline);
    opt(ar, "view", e.view);
    opt(ar, "player", e.player);
    opt(ar, "selection", e.selection);
    opt(ar, "clipboard", e.clipboard);
}

// The callback fixes what an arrangement of version 3 consists of: the old head, the sections and
// the old order lists. Members are found by name, so this sequence need not match the text.
void load(json_input& ar, v3::document_record& doc)
{
    read_document(ar, doc, [&](v3::arrangement& a) {
        read_old_arrangement_head(ar, a);
        opt(ar, "sections", a.sections);
        read_old_orders(ar, a);
    });
}

// Takes the same steps as version 3; the difference lies in the type of a.sections, which selects
// another table reader.
void load(json_input& ar, v4::document_record& doc)
{
    read_document(ar, doc, [&](v4::arrangement& a) {
        read_old_arrangement_head(ar, a);
        opt(ar, "sections", a.sections);
        read_old_orders(ar, a);
    });
}

// Adds the arrangement's timeline to the steps of version 4. It is loaded without opt because its
// reader enters "timeline" itself; wrapping it would look for that member one level too deep.
void load(json_input& ar, document_record_v5& doc)
{
    read_document(ar, doc, [&](arrangement_record_v5& a) {
        read_old_arrangement_head(ar, a);
        opt(ar, "sections", a.sections);
        read_old_orders(ar, a);
        load(ar, a.timeline);
    });
}

// Forms come in with this version, in three places: the table, the order list and the current
// form's id. A text that lacks one of them leaves that member at its default, and the read goes
// on.
void load(json_input& ar, v6::document_record& doc)
{
    read_document(ar, doc, [&](v6::arrangement& a) {
        read_old_arrangement_head(ar, a);
        opt(ar, "forms", a.forms);
        opt(ar, "sections", a.sections);
        read_old_orders(ar, a);
        opt(ar, "form_order", a.form_order);
        load(ar, a.timeline);
        load_optional(ar, "current_form", a.current_form);
    });
}

} // namespace osr::format
