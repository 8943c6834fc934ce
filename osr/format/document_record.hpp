/*
 * Plain data for two versions of the document format, each made of a version, an arrangement and
 * an editor. load_document_record fills the one matching the version it finds, passes version 9
 * through upgrade_v9_to_v10, and returns document_record, which document_from_record turns into
 * the model.
 */
#pragma once

// The document records of versions 9 and 10; version 10 is the current
// format, which every load ends in and every save writes.

#include "osr/format/editor_record.hpp"
#include "osr/format/records_common.hpp"
#include "osr/format/v6/records.hpp"
#include "osr/format/v8/records.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/table.hpp"

#include <string>

namespace osr::format {

// Never carries data; it only makes the arrangement's id a type of its own, which the model
// conversion retags.
struct arrangement_tag
{
};

// Version 9: the version-8 arrangement with an id.
struct arrangement_record_v9
{
    uuid_for<arrangement_tag> id;
    util::random_engine generator;
    arrangement_meta meta;
    double bpm = 120.0;
    signature_record signature;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<v8::track> tracks;
    persist::table<v6::form> forms;
    persist::table<v8::section> sections;
    // The order of files, tracks, sections and forms is kept in these lists of ids, apart from the
    // tables that hold the entries.
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    persist::flex_vector<form_id> form_order;
    timeline_record timeline;
    form_id current_form;
    bool operator==(const arrangement_record_v9&) const = default;
};

// Shares editor_record with version 10, so a change to that type alters both layouts.
struct document_record_v9
{
    // The type is qualified because the member has the same name.
    format::version version{9, 0, 0};
    arrangement_record_v9 arrangement;
    editor_record editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record_v9&) const = default;
};

// Version 10: with the master device chain.
struct arrangement_record
{
    uuid_for<arrangement_tag> id;
    util::random_engine generator;
    arrangement_meta meta;
    double bpm = 120.0;
    signature_record signature;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<v8::track> tracks;
    persist::table<v6::form> forms;
    persist::table<v8::section> sections;
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    persist::flex_vector<form_id> form_order;
    timeline_record timeline;
    form_id current_form;
    // The one member that version 9 lacks.
    master_chain_record master_chain;
    bool operator==(const arrangement_record&) const = default;
};

struct document_record
{
    // load_document_record takes this default as the newest version in its error messages, so it
    // has to be raised together with the limit and the cases there.
    format::version version{10, 0, 0};
    arrangement_record arrangement;
    editor_record editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format
