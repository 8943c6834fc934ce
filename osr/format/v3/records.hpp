/*
 * Holds one arrangement and its editor settings as plain values: tables own the tracks and
 * sections, order vectors list their ids, and each section's lanes map a track id to that track's
 * regions. Nothing here checks that tables, order vectors and lanes name the same ids, so code
 * that edits one has to keep the others in step. Region and section times are seconds, but the
 * player's are beats.
 */
#pragma once

// Records introduced by format version 3 (all times in seconds), some of
// which later versions still use.

#include "osr/format/records_common.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <string>

namespace osr::format::v3 {

// Tracks of versions 3 to 7.
struct track
{
    track_id id;
    std::string name;
    float gain = 1.0f;
    float panning = 0.0f;
    persist::flex_vector<int> audio_outputs = default_channels();
    bool operator==(const track&) const = default;
};

struct region
{
    region_id id;
    audio_file_id audio_id;
    float probability = 100.0f;
    std::int32_t group = 0;
    seconds_t start_time{0.0};
    seconds_t duration{0.0};
    seconds_t buffer_start{0.0};
    seconds_t fade_in_duration{0.0};
    seconds_t fade_out_duration{0.0};
    region_id linked_region_id;
    bool operator==(const region&) const = default;
};

using lanes = persist::map<track_id, persist::flex_vector<region>>;

struct section
{
    section_id id;
    std::string name;
    // Sixteen seconds; version 4 has the same number in beats, which at 120 bpm is 8 seconds.
    seconds_t duration{16.0};
    float start_probability = 0.0f;
    probability_map section_probabilities;
    v3::lanes regions;
    bool operator==(const section&) const = default;
};

struct arrangement
{
    util::random_engine generator;
    arrangement_meta meta;
    // A float, unlike the double bpm of version 4: a tempo of 120.1 is held as about 120.0999985
    // and keeps that value when widened.
    float tempo = 120.0f;
    std::int32_t beats_per_bar = 4;
    float master_gain = 1.0f;
    float master_panning = 0.0f;
    audio_file_map audio_files;
    persist::table<track> tracks;
    persist::table<section> sections;
    persist::flex_vector<audio_file_id> audio_file_order;
    persist::flex_vector<track_id> track_order;
    section_id_list section_order;
    bool operator==(const arrangement&) const = default;
};

// The editor timeline of versions 3 and 4, which still stored its sections.
struct editor_timeline
{
    util::random_engine generator;
    section_id_list ids;
    bool operator==(const editor_timeline&) const = default;
};

// The view of versions 4 to 6 (zoom per beat).
struct view
{
    std::int32_t grid_division = 4;
    double offset_x = 0.0;
    double offset_y = 0.0;
    // At 120 bpm a second has 2 beats, so 80 pixels per beat is 160 per second; version 3's
    // pixels_per_s needs the tempo to become this value.
    double pixels_per_b = 80.0;
    double track_height_em = 12.0;
    follow_mode follow = follow_mode::none;
    bool probability_mode = false;
    placeholder last_snap;
    bool operator==(const view&) const = default;
};

// The player of versions 4 to 7 (times in beats).
struct player
{
    double start_time = 0.0;
    double loop_start_time = 0.0;
    double loop_duration = 4.0;
    bool loop_enabled = false;
    bool dynamic = true;
    bool expand = true;
    track_id_set solo;
    track_id_set mute;
    bool repeat = false;
    bool selection_loop_enabled = true;
    track_id_set premute;
    bool operator==(const player&) const = default;
};

} // namespace osr::format::v3
