/*
 * Lets one set of sections carry several sets of probabilities, one per form. The arrangement owns
 * the forms in a table, lists their ids in form_order and names one of them as current. Tracks,
 * regions and the editor are the types of versions 3 and 4, so a change to those reaches this
 * document as well.
 */
#pragma once

// Records introduced by format version 6 (forms), and the version-6
// document.

#include "osr/format/records_common.hpp"
#include "osr/format/v3/editor.hpp"
#include "osr/format/v3/records.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <string>

namespace osr::format::v6 {

// Forms, from version 6 on.
struct form
{
    form_id id;
    std::string name;
    probability_map start_probabilities;
    transition_map transition_probabilities;
    bool operator==(const form&) const = default;
};

// Sections of version 6: their probabilities moved into the forms.
struct section
{
    section_id id;
    std::string name;
    double duration = 16.0; // beats
    v4::lanes regions;
    bool operator==(const section&) const = default;
};

struct arrangement
{
    util::random_engine generator;
    arrangement_meta meta;
    double bpm = 120.0;
    std::int32_t beats_per_bar = 4;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<v3::track> tracks;
    persist::table<v6::form> forms;
    persist::table<v6::section> sections;
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    persist::flex_vector<form_id> form_order;
    timeline_record timeline;
    // An id, not a position in form_order, so reordering the forms leaves the choice intact;
    // taking a form out of the table does not reset it.
    form_id current_form;
    bool operator==(const arrangement&) const = default;
};

struct document_record
{
    format::version version{6, 0, 0};
    v6::arrangement arrangement;
    v3::editor editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v6
