#pragma once

// The version-3 document: every time in seconds. Imported legacy text and
// converted version-2 documents enter the upgrade chain as this record.

#include "osr/format/records_common.hpp"
#include "osr/format/v3/records.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace osr::format::v3 {

// The view of version 3 (zoom per second).
struct document_view
{
    std::int32_t grid_division = 4;
    double offset_x = 0.0;
    double offset_y = 0.0;
    double pixels_per_s = 80.0;
    double track_height_em = 12.0;
    follow_mode follow = follow_mode::none;
    bool probability_mode = false;
    bool operator==(const document_view&) const = default;
};

// The player of version 3 (times in seconds).
struct document_player
{
    seconds_t start_time{0.0};
    seconds_t loop_start_time{0.0};
    seconds_t loop_duration{4.0};
    bool loop_enabled = false;
    bool dynamic = false;
    bool expand = true;
    track_id_set solo;
    track_id_set mute;
    bool operator==(const document_player&) const = default;
};

// A region placed in one timeline item; `start` and `end` are seconds from
// the start of the timeline.
struct timeline_pick
{
    std::uint64_t item_index = 0;
    std::int64_t track_index = 0;
    std::uint64_t region_index = 0;
    format::track_id track_id;
    format::section_id section_id;
    format::region_id region_id;
    audio_file_id audio_id;
    seconds_t start{0.0};
    seconds_t end{0.0};
    bool operator==(const timeline_pick&) const = default;
};

struct pick_region_id_fn
{
    const format::region_id& operator()(const timeline_pick& p) const { return p.region_id; }
};

// Version 3 keeps one pick per region.
using pick_table = persist::table<timeline_pick, pick_region_id_fn>;

struct cursor
{
    track_id_set tracks;
    seconds_t time{0.0};
    bool operator==(const cursor&) const = default;
};

struct time_selection
{
    track_id_set tracks;
    seconds_t start{0.0};
    seconds_t end{0.0};
    bool operator==(const time_selection&) const = default;
};

struct region_selection
{
    pick_table regions;
    bool operator==(const region_selection&) const = default;
};

using selection = std::variant<cursor, time_selection, region_selection>;

// The editor of versions 1 to 3.
struct document_editor
{
    editor_timeline timeline;
    document_view view;
    document_player player;
    v3::selection selection;
    placeholder clipboard;
    bool operator==(const document_editor&) const = default;
};

struct document_record
{
    format::version version{3, 0, 0};
    v3::arrangement arrangement;
    document_editor editor;
    std::string saved_with_melvador_version;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v3
