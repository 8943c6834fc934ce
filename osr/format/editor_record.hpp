/*
 * Holds the stored editor state: view, player, selection and the timeline's generator, which
 * editor_from_record copies into the model. The name v8::editor is an alias of the same type, so a
 * change here also changes what that name stands for.
 */
#pragma once

// The editor record of the current format (the same since version 8).

#include "osr/format/records_common.hpp"
#include "osr/format/v8/selection.hpp"

namespace osr::format {

struct view_record
{
    grid_division_record grid_division;
    double offset_x = 0.0;
    double offset_y = 0.0;
    double pixels_per_s = 320.0;
    double track_height_em = 12.0;
    v3::follow_mode follow = v3::follow_mode::none;
    v7::region_edit_mode edit_mode = v7::region_edit_mode::none;
    // Carries nothing into the model: editor_from_record resets its counterpart.
    placeholder last_snap;
    double waveform_zoom = 1.0;
    bool operator==(const view_record&) const = default;
};

struct player_record
{
    // Typed as seconds here; the model receives the bare count.
    seconds_t start_time{0.0};
    seconds_t loop_start_time{0.0};
    seconds_t loop_duration{8.0};
    bool loop_enabled = false;
    bool dynamic = true;
    bool expand = true;
    track_id_set solo;
    track_id_set mute;
    bool repeat = false;
    bool selection_loop_enabled = true;
    track_id_set premute;
    bool repeat_on_end = false;
    bool random_form = false;
    bool certainty = false;
    bool operator==(const player_record&) const = default;
};

struct editor_record
{
    editor_timeline_record timeline;
    view_record view;
    player_record player;
    v8::selection selection;
    // Not read by editor_from_record, which starts with an empty clipboard.
    placeholder clipboard;
    bool operator==(const editor_record&) const = default;
};

namespace v8 {
using editor = editor_record;
} // namespace v8

} // namespace osr::format
