#pragma once

// Records introduced by format version 4: musical times in beats, region
// lengths still in seconds.

#include "osr/format/records_common.hpp"
#include "osr/persist/table.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace osr::format::v4 {

// Regions of versions 4 to 6.
struct region
{
    region_id id;
    audio_file_id audio_id;
    float probability = 100.0f;
    std::int32_t group = 0;
    double start_time = 0.0; // beats
    seconds_t duration_raw{0.0};
    seconds_t buffer_start{0.0};
    seconds_t fade_in_duration{0.0};
    seconds_t fade_out_duration{0.0};
    region_id linked_region_id;
    bool operator==(const region&) const = default;
};

using lanes = persist::map<track_id, persist::flex_vector<region>>;

// Sections of versions 4 and 5.
struct section
{
    section_id id;
    std::string name;
    double duration = 16.0; // beats
    float start_probability = 0.0f;
    probability_map section_probabilities;
    v4::lanes regions;
    bool operator==(const section&) const = default;
};

// A region placed in one timeline item; `start` and `end` are beats from the
// start of the timeline.
struct timeline_pick
{
    std::uint64_t item_index = 0;
    std::int64_t track_index = 0;
    std::uint64_t region_index = 0;
    format::track_id track_id;
    format::section_id section_id;
    format::region_id region_id;
    audio_file_id audio_id;
    double start = 0.0;
    double end = 0.0;
    bool operator==(const timeline_pick&) const = default;
};

using pick_key = std::pair<format::region_id, std::uint64_t>;

struct pick_key_fn
{
    template <class Pick> pick_key operator()(const Pick& p) const
    {
        return {p.region_id, p.item_index};
    }
};

struct pick_key_hash
{
    std::size_t operator()(const pick_key& k) const noexcept
    {
        return static_cast<std::size_t>(util::hash_fold(util::hash_fold(0, k.first.w0), k.second));
    }
};

using pick_table = persist::table<timeline_pick, pick_key_fn, pick_key_hash>;

struct cursor
{
    track_id_set tracks;
    double time = 0.0;
    std::int64_t track_anchor = 0;
    bool operator==(const cursor&) const = default;
};

struct time_selection
{
    track_id_set tracks;
    double start = 0.0;
    double end = 0.0;
    double time_anchor = 0.0;
    std::int64_t track_anchor = 0;
    bool operator==(const time_selection&) const = default;
};

struct region_selection
{
    pick_table regions;
    bool operator==(const region_selection&) const = default;
};

// The selection of versions 4 to 7.
using selection = std::variant<cursor, time_selection, region_selection>;

} // namespace osr::format::v4
