#pragma once

// Readers of the document records, shared by every format version.
//
// Reading is lenient: a member is read only when present and otherwise keeps
// the value the record had; unknown members are ignored; members may come in
// any order. A member of the wrong JSON type, a repeated id in a map or table
// ("duplicate ids?"), a repeated element of a set ("duplicate items?"), a bad
// id text ("invalid uuid") or an unknown enumeration name ("unknown enum
// name") fails the whole read.
//
// Readers of a container read the elements of the array the caller entered;
// readers named after a member (meta, timeline, grid_division, a device)
// enter and leave it themselves.

#include "osr/format/document_record.hpp"
#include "osr/format/editor_record.hpp"
#include "osr/format/records_common.hpp"
#include "osr/format/v2/records.hpp"
#include "osr/format/v3/document.hpp"
#include "osr/format/v3/editor.hpp"
#include "osr/format/v3/records.hpp"
#include "osr/format/v4/document.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/format/v6/records.hpp"
#include "osr/format/v7/records.hpp"
#include "osr/format/v8/records.hpp"
#include "osr/format/version.hpp"

#include <cstdint>
#include <string_view>

namespace osr::util {
class json_input;
} // namespace osr::util

namespace osr::format {

using util::json_input;

bool has_member(const json_input& ar, std::string_view name);

// Optional members of the shared kinds.
void load_optional(json_input& ar, const char* name, std::int32_t& value);
void load_optional(json_input& ar, const char* name, seconds_t& value);
void load_optional(json_input& ar, const char* name, section_id& value);
void load_optional(json_input& ar, const char* name, region_id& value);
void load_optional(json_input& ar, const char* name, track_id& value);
void load_optional(json_input& ar, const char* name, audio_file_id& value);
void load_optional(json_input& ar, const char* name, form_id& value);
void load_optional(json_input& ar, const char* name, uuid_for<arrangement_tag>& value);
// The member "audio_id".
void load_audio_id(json_input& ar, audio_file_id& value);

// The value at the cursor.
void load(json_input& ar, v3::follow_mode& value);
void load(json_input& ar, v7::region_edit_mode& value);

// Elements of the entered array.
void load(json_input& ar, track_id_set& ids);
void load(json_input& ar, persist::flex_vector<section_id>& ids);
void load(json_input& ar, persist::flex_vector<audio_file_id>& ids);
void load(json_input& ar, persist::flex_vector<track_id>& ids);
void load(json_input& ar, persist::flex_vector<form_id>& ids);
void load(json_input& ar, persist::flex_vector<int>& values);
void load(json_input& ar, audio_file_map& files);
void load(json_input& ar, probability_map& probabilities);
void load(json_input& ar, persist::table<v3::track>& tracks);
void load(json_input& ar, persist::table<v8::track>& tracks);
void load(json_input& ar, persist::table<v6::form>& forms);
void load(json_input& ar, persist::table<v4::section>& sections);
void load(json_input& ar, persist::table<v7::section>& sections);
void load(json_input& ar, persist::table<v8::section>& sections);
void load(json_input& ar, v3::lanes& lanes);
void load(json_input& ar, v4::lanes& lanes);
void load(json_input& ar, v7::lanes& lanes);

// Members of the object at the cursor that carry their own name.
void load(json_input& ar, version& v); // "version"
// The text of the value the cursor names, which must be a version's text:
// another kind of value fails with a message that says what it is.
std::string load_version_text(json_input& ar);
void load(json_input& ar, arrangement_meta& meta);        // "meta"
void load(json_input& ar, timeline_record& timeline);     // "timeline"
void load(json_input& ar, grid_division_record& grid);    // "grid_division"
void load(json_input& ar, v3::editor_timeline& timeline); // "timeline"
// `name` is "equaliser" or "limiter".
void load(json_input& ar, device_record& device, const char* name);

// Members of the entered object.
void load(json_input& ar, editor_timeline_record& timeline);
void load(json_input& ar, time_pos_record& position);
void load(json_input& ar, v3::view& view);
void load(json_input& ar, v3::player& player);
void load(json_input& ar, v4::selection& selection);
void load(json_input& ar, v8::selection& selection);
void load(json_input& ar, v3::editor& editor);
void load(json_input& ar, editor_record& editor);

// The version-2 arrangement, from its opened object; its sections, from
// the opened array.
void load(json_input& ar, v2::arrangement& arrangement);
void load(json_input& ar, persist::flex_vector<v2::section>& sections);

// Whole documents, from the root object.
void load(json_input& ar, v2::document_record& doc);
void load(json_input& ar, v3::document_record& doc);
void load(json_input& ar, v4::document_record& doc);
void load(json_input& ar, document_record_v5& doc);
void load(json_input& ar, v6::document_record& doc);
void load(json_input& ar, v7::document_record& doc);
void load(json_input& ar, v8::document_record& doc);
void load(json_input& ar, document_record_v9& doc);
void load(json_input& ar, document_record& doc);

} // namespace osr::format
