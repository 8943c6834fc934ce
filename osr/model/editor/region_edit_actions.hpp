#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/recording_region.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/persist/array.hpp"
#include "osr/persist/vector.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::model {

// One finished recording: its takes and the file they were recorded into.
struct recorded_regions
{
    persist::array<recording_region> regions;
    std::string path;
    bool operator==(const recorded_regions&) const = default;
};

struct add_track_after_selection_action
{
};

// One region per file, on consecutive tracks from `track_index`; an index at
// or past the end of the track order means a new track.
struct add_regions_action
{
    persist::array<uuid_for<audio_file_tag>> audio_ids;
    std::int64_t track_index = 0;
    seconds time{};
};

// The files one after another on one track.
struct add_regions_row_action
{
    persist::array<uuid_for<audio_file_tag>> audio_ids;
    std::int64_t track_index = 0;
    seconds time{};
};

struct add_regions_audio_action
{
    persist::array<audio_file_path> paths;
    std::int64_t track_index = 0;
    seconds time{};
};

struct add_regions_audio_row_action
{
    persist::array<audio_file_path> paths;
    std::int64_t track_index = 0;
    seconds time{};
};

struct add_recorded_regions_action
{
    persist::vector<recorded_regions> recordings;
};

struct change_region_group_for_selection_action
{
    std::int32_t group = 0;
    osr::model::selection selection;
};

struct drag_region_probability_action
{
    float probability = 100.0f; // what the dragged region gets
    bool reset = false;
    timeline_pick pick; // the dragged region
    osr::model::selection selection;
};

struct drag_region_gain_action
{
    float gain = 1.0f; // linear, what the dragged region gets
    bool reset = false;
    timeline_pick pick;
    osr::model::selection selection;
};

struct drag_region_fade_in_action
{
    seconds from_time{};
    seconds to_time{};
    bool reset = false;
    osr::model::selection selection;
};

struct drag_region_fade_out_action
{
    seconds from_time{};
    seconds to_time{};
    bool reset = false;
    osr::model::selection selection;
};

struct drag_region_start_action
{
    seconds from_time{};
    seconds to_time{};
    bool no_snap = false;
    osr::model::selection selection;
};

struct drag_region_end_action
{
    seconds from_time{};
    seconds to_time{};
    bool no_snap = false;
    osr::model::selection selection;
};

struct split_regions_by_onsets
{
};

struct toggle_region_mute_selection_action
{
};

struct trim_region_start_to_selection
{
};

struct trim_region_end_to_selection
{
};

struct trim_region_to_selection
{
};

struct group_selection_action
{
};

struct regroup_selection_action
{
};

using edit_regions_action_variant = std::variant<add_track_after_selection_action,         // 0
                                                 add_regions_action,                       // 1
                                                 add_regions_row_action,                   // 2
                                                 add_regions_audio_action,                 // 3
                                                 add_regions_audio_row_action,             // 4
                                                 add_recorded_regions_action,              // 5
                                                 change_region_group_for_selection_action, // 6
                                                 drag_region_probability_action,           // 7
                                                 drag_region_gain_action,                  // 8
                                                 drag_region_fade_in_action,               // 9
                                                 drag_region_fade_out_action,              // 10
                                                 drag_region_start_action,                 // 11
                                                 drag_region_end_action,                   // 12
                                                 split_regions_by_onsets,                  // 13
                                                 toggle_region_mute_selection_action,      // 14
                                                 trim_region_start_to_selection,           // 15
                                                 trim_region_end_to_selection,             // 16
                                                 trim_region_to_selection,                 // 17
                                                 group_selection_action,                   // 18
                                                 regroup_selection_action                  // 19
                                                 >;

// An edit of regions: inserting audio and recordings, a track, and changing
// the regions of a selection. Converts implicitly from any alternative.
struct edit_regions_action
{
    edit_regions_action_variant value;

    edit_regions_action() = default;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, edit_regions_action> &&
             std::is_constructible_v<edit_regions_action_variant, T&&>)
        edit_regions_action(T&& alternative)
        : value(std::forward<T>(alternative))
    {
    }
};

// The undo label. Throws std::out_of_range "key not found" when an insert
// by id names an audio file the arrangement lacks.
std::string describe(const edit_regions_action& action, const arrangement& a);

} // namespace osr::model
