/*
 * Adds input channels to tracks and lets a section carry its own bpm and signature beside the
 * arrangement's. Lanes and their regions stay version 7's and forms version 6's, so changing those
 * types changes this document too. Track and section are new types, which is why the arrangement
 * that holds them in tables is declared anew.
 */
#pragma once

// Records introduced by format version 8, and the version-8 document.

#include "osr/format/editor_record.hpp"
#include "osr/format/records_common.hpp"
#include "osr/format/v6/records.hpp"
#include "osr/format/v7/records.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/table.hpp"

#include <optional>
#include <string>

namespace osr::format::v8 {

struct track
{
    track_id id;
    std::string name;
    float gain = 1.0f;
    float panning = 0.0f;
    persist::flex_vector<int> audio_outputs = default_channels();
    persist::flex_vector<int> audio_inputs = default_channels();
    bool operator==(const track&) const = default;
};

struct section
{
    section_id id;
    std::string name;
    double duration = 16.0; // beats
    v7::lanes regions;
    // Empty is distinct from a stored value equal to the arrangement's: a section holding 120 and
    // one holding nothing compare unequal even when the arrangement is at 120.
    std::optional<double> bpm;
    std::optional<signature_record> signature;
    bool operator==(const section&) const = default;
};

struct arrangement_record
{
    util::random_engine generator;
    arrangement_meta meta;
    double bpm = 120.0;
    signature_record signature;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<track> tracks;
    persist::table<v6::form> forms;
    persist::table<section> sections;
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    persist::flex_vector<form_id> form_order;
    timeline_record timeline;
    form_id current_form;
    bool operator==(const arrangement_record&) const = default;
};

struct document_record
{
    format::version version{8, 0, 0};
    arrangement_record arrangement;
    editor_record editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v8
