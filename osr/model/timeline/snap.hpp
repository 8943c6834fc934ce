#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/grid.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/set.hpp"
#include "osr/util/beats.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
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

namespace detail {
// Length in beats of one step of `g` in `sig`, after rounding the grid to one
// the editor offers; 0 when there is no grid.
double grid_step_beats(const signature& sig, const grid& g);
} // namespace detail

} // namespace osr::model
