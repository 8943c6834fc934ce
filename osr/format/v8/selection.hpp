/*
 * Stores a cursor, a time range or a set of picked regions. A pick's key is still region id plus
 * item index, through version 4's key function, so one region picked in two items gives two
 * entries.
 */
#pragma once

// The selection records of version 8 on: positions by timeline item.

#include "osr/format/records_common.hpp"
#include "osr/format/v4/records.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <variant>

namespace osr::format::v8 {

// `start` and `end` are beats from the start of the pick's item.
struct timeline_pick
{
    std::uint64_t item_index = 0;
    std::int64_t track_index = 0;
    std::uint64_t region_index = 0;
    format::track_id track_id;
    format::section_id section_id;
    format::region_id region_id;
    audio_file_id audio_id;
    // If an item begins at beat 32, a region starting 4 beats into it has 4 here, but 36 in
    // version 4's pick.
    double start = 0.0;
    double end = 0.0;
    bool operator==(const timeline_pick&) const = default;
};

using pick_table = persist::table<timeline_pick, v4::pick_key_fn, v4::pick_key_hash>;

struct cursor
{
    track_id_set tracks;
    time_pos_record time;
    std::int64_t track_anchor = 0;
    bool operator==(const cursor&) const = default;
};

struct time_selection
{
    track_id_set tracks;
    time_pos_record start;
    time_pos_record end;
    time_pos_record time_anchor;
    std::int64_t track_anchor = 0;
    bool operator==(const time_selection&) const = default;
};

struct region_selection
{
    pick_table regions;
    bool operator==(const region_selection&) const = default;
};

using selection = std::variant<cursor, time_selection, region_selection>;

} // namespace osr::format::v8
