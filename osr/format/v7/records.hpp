/*
 * Builds the version-7 document from several generations: regions, sections and the view are its
 * own, forms come from version 6, tracks and the player from version 3, and the selection from
 * version 4. Lanes hold regions by type, sections hold lanes and the arrangement holds sections,
 * so the new region shape needs a new type at each of these levels.
 */
#pragma once

// Records introduced by format version 7, and the version-7 document.

#include "osr/format/records_common.hpp"
#include "osr/format/v3/records.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/format/v6/records.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <string>

namespace osr::format::v7 {

struct region_group
{
    // Takes part in equality: {true, 3} and {false, 3} differ although both have the value 3.
    bool use_pre_v7_semantics = false;
    std::int32_t value = 0; // 0: no group
    bool operator==(const region_group&) const = default;
};

// Regions from version 7 on.
struct region
{
    region_id id;
    audio_file_id audio_id;
    float probability = 100.0f;
    region_group group;
    double start_time = 0.0; // beats
    // Seconds beside a start in beats, so the end depends on the tempo: taken as is, 3 seconds
    // from beat 4 end at beat 10 at 120 bpm, but at beat 7 at 60 bpm.
    seconds_t duration_raw{0.0};
    seconds_t buffer_start{0.0};
    seconds_t fade_in_duration{0.0};
    seconds_t fade_out_duration{0.0};
    region_id linked_region_id;
    // Regions of versions 4 to 6 have neither gain nor mute, so a region built from one keeps 1
    // and false unless the builder sets them.
    float gain = 1.0f;
    bool mute = false;
    bool operator==(const region&) const = default;
};

// Track id to that track's regions in the section, in order.
using lanes = persist::map<track_id, persist::flex_vector<region>>;

struct section
{
    section_id id;
    std::string name;
    double duration = 16.0; // beats
    v7::lanes regions;
    bool operator==(const section&) const = default;
};

struct view
{
    grid_division_record grid_division;
    double offset_x = 0.0;
    double offset_y = 0.0;
    double pixels_per_b = 80.0;
    double track_height_em = 12.0;
    v3::follow_mode follow = v3::follow_mode::none;
    region_edit_mode edit_mode = region_edit_mode::none;
    placeholder last_snap;
    bool operator==(const view&) const = default;
};

struct editor
{
    editor_timeline_record timeline;
    v7::view view;
    v3::player player;
    v4::selection selection;
    placeholder clipboard;
    bool operator==(const editor&) const = default;
};

struct arrangement_record
{
    util::random_engine generator;
    arrangement_meta meta;
    double bpm = 120.0;
    // Stands where version 6 has the integer beats_per_bar.
    signature_record signature;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<v3::track> tracks;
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
    format::version version{7, 0, 0};
    arrangement_record arrangement;
    v7::editor editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v7
