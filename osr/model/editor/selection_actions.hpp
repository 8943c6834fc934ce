#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/editor/view.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <cstdint>
#include <variant>

namespace osr::model {

struct cancel_selection_action
{
};

struct select_region_action
{
    timeline_pick pick;
};

struct select_toggle_region_action
{
    timeline_pick pick;
};

// Every region on the tracks first_track..last_track between the two times,
// added to `selection` when that is a region selection; `fallback` when
// nothing is found.
struct select_region_range_action
{
    std::int64_t first_track = 0;
    std::int64_t last_track = 0;
    seconds start{};
    seconds end{};
    osr::model::selection selection;
    osr::model::selection fallback;
};

struct select_time_point_action
{
    uuid_for<osr::model::track> track;
    seconds time{};
    bool no_snap = false;
};

struct select_time_range_action
{
    std::int64_t anchor_track = 0;
    std::int64_t track = 0;
    seconds anchor_time{};
    bool anchor_no_snap = false;
    seconds time{};
    bool no_snap = false;
    osr::model::selection selection;
    bool extend = false;
};

struct select_track_action
{
    std::int64_t index = 0;
};

struct select_tracks_action
{
    track_id_set tracks;
};

struct select_track_toggle_action
{
    std::int64_t index = 0;
};

struct select_track_extend_action
{
    std::int64_t index = 0;
};

struct select_timeline_item_action
{
    std::int64_t index = 0;
};

struct select_timeline_item_extend_action
{
    std::int64_t index = 0;
};

struct select_timeline_items_action
{
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Fit the selection to a changed timeline.
struct update_selection_action
{
};

// Give region picks their tracks' current places in the track order.
struct update_region_selection_track_order_action
{
};

using selection_action =
    std::variant<cancel_selection_action, select_region_action, select_toggle_region_action,
                 select_region_range_action, select_time_point_action, select_time_range_action,
                 select_track_action, select_tracks_action, select_track_toggle_action,
                 select_track_extend_action, select_timeline_item_action,
                 select_timeline_item_extend_action, select_timeline_items_action,
                 update_selection_action, update_region_selection_track_order_action>;

// Throws std::out_of_range for a track or item index outside the arrangement
// or timeline where the action needs one.
selection update(selection sel, selection_action action, const arrangement& a,
                 const timeline_state& state, const view_state& view);

// `sel` on a new set of tracks; a region selection becomes the range it spans.
selection set_selection_tracks(selection sel, track_id_set tracks, std::int64_t track_anchor,
                               const timeline_items& items);

} // namespace osr::model
