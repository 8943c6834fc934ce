#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/grid.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/set.hpp"
#include "osr/util/beats.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace osr::model {

enum class snap_edge : std::int32_t { begin = 0, end = 1 };

// A grid line: the item's section and the line's beats from the item's start.
struct grid_snap
{
    uuid_for<section> section_id;
    audio::beats_t beats{0.0};
    bool operator==(const grid_snap&) const = default;
};

struct region_edge_snap
{
    uuid_for<region> region_id;
    snap_edge edge = snap_edge::begin;
    bool operator==(const region_edge_snap&) const = default;
};

struct section_edge_snap
{
    uuid_for<section> section_id;
    snap_edge edge = snap_edge::begin;
    bool operator==(const section_edge_snap&) const = default;
};

using snap_target = std::variant<std::monostate, grid_snap, region_edge_snap, section_edge_snap>;

struct snap_result
{
    seconds time{}; // the unsnapped time when there is no target
    snap_target target;

    bool has_target() const { return !std::holds_alternative<std::monostate>(target); }
    bool operator==(const snap_result&) const = default;
};

using track_set = persist::set<uuid_for<track>>;

// The nearest grid line in the item at `index`, else in the item under `t`.
// Throws std::out_of_range "index out of timeline" for an index past the items.
snap_result snap_to_grid(const timeline_state& state, const grid& g, seconds t,
                         std::optional<std::size_t> index);

// The nearest section edge, or region edge on `tracks`.
snap_result snap_objects(const timeline_state& state, const track_set& tracks, seconds t);

// The grid line or the object edge, whichever is nearer; the grid wins ties.
snap_result snap(const grid& g, const timeline_state& state, const track_set& tracks, seconds t);
snap_result snap(const grid& g, const timeline_state& state, const track_set& tracks, seconds t,
                 bool no_snap);

// The arrangement with the selection's material cut out, and the state in
// step with it: what a dragged selection snaps against, so that it does not
// snap to itself.
std::pair<arrangement, timeline_state> cut_selection_for_snap(arrangement a, timeline_state state,
                                                              const selection& sel);

// The drag offset corrected so that the moved selection's start snaps (to
// the grid or an edge) or its end snaps to an edge, whichever is nearer, and
// the snap that decided it. `track_offset` moves the tracks whose edges count.
std::pair<seconds, snap_result> snap_selection(arrangement a, const grid& g, timeline_state state,
                                               const selection& sel, seconds offset,
                                               std::int64_t track_offset);
// With `no_snap`, the offset unchanged and a result without target.
std::pair<seconds, snap_result> snap_selection(arrangement a, const grid& g, timeline_state state,
                                               const selection& sel, seconds offset,
                                               std::int64_t track_offset, bool no_snap);

namespace detail {
// What cut_selection_for_snap's state is to snapping, for `cut` made from `a`
// by cutting a selection: the items keep their times and take the cut lanes.
timeline_state snap_state(const arrangement& a, const arrangement& cut, timeline_state state);

// snap_selection's search against `cut`, the arrangement `a` with the
// selection already cut out (an edit that cuts it anyway passes its own cut).
std::pair<seconds, snap_result> snap_cut_selection(const arrangement& a, const arrangement& cut,
                                                   const grid& g, const timeline_state& state,
                                                   const selection& sel, seconds offset,
                                                   std::int64_t track_offset);
} // namespace detail

// The position the view keeps of a snap: where it snapped to, none without a
// target.
std::optional<time_pos> last_snap_of(const timeline_items& items, const snap_result& result);

} // namespace osr::model
