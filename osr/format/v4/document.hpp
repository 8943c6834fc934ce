/*
 * Two generations of one document that share version 4's sections and version 3's tracks. Version
 * 4 keeps a generator and a list of section ids in the editor's timeline, while version 5 gives
 * the arrangement a timeline_record and switches to v3::editor. The other arrangement members
 * agree in name, type and default, so they carry over one to one.
 */
#pragma once

// The document records of versions 4 and 5: musical times in beats; version
// 5 moved the sequence of sections from the editor to the arrangement.

#include "osr/format/records_common.hpp"
#include "osr/format/v3/editor.hpp"
#include "osr/format/v3/records.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <string>

namespace osr::format::v4 {

struct arrangement
{
    util::random_engine generator;
    arrangement_meta meta;
    // Region starts are beats, so this sets where they fall in seconds: beat 6 is at 3 seconds at
    // 120 bpm. A region's duration_raw is in seconds and does not change with it.
    double bpm = 120.0;
    std::int32_t beats_per_bar = 4;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<v3::track> tracks;
    persist::table<v4::section> sections;
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    bool operator==(const arrangement&) const = default;
};

struct editor
{
    v3::editor_timeline timeline;
    v3::view view;
    v3::player player;
    v4::selection selection;
    placeholder clipboard;
    bool operator==(const editor&) const = default;
};

struct document_record
{
    format::version version{4, 0, 0};
    // Qualified because the member takes the type's own name, which would otherwise change its
    // meaning inside the class.
    v4::arrangement arrangement;
    v4::editor editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v4

namespace osr::format {

struct arrangement_record_v5
{
    util::random_engine generator;
    arrangement_meta meta;
    double bpm = 120.0;
    std::int32_t beats_per_bar = 4;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<v3::track> tracks;
    persist::table<v4::section> sections;
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    timeline_record timeline;
    bool operator==(const arrangement_record_v5&) const = default;
};

struct document_record_v5
{
    format::version version{5, 0, 0};
    arrangement_record_v5 arrangement;
    v3::editor editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record_v5&) const = default;
};

} // namespace osr::format
