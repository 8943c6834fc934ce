// Positions of a section graph's sections for drawing it, and the simple
// layouts that start an iterative one.
#pragma once

#include "osr/model/graph/section_graph.hpp"

#include <cstddef>

namespace osr::model {

struct point_t
{
    double x = 0.0;
    double y = 0.0;
    bool operator==(const point_t&) const = default;
};

using position_map = persist::map<section_id, point_t>;

// Between two steps of an iterative layout; `done` once a step found
// nothing more to do, after which every step returns the state unchanged.
struct layout_state
{
    position_map positions;
    bool done = false;
    bool operator==(const layout_state&) const = default;
};

struct layout_rect
{
    point_t lower; // smallest x and y
    point_t upper; // largest x and y
    bool operator==(const layout_rect&) const = default;
};

// A random point per vertex in [0.1, 0.9) of the width and of the height,
// freshly seeded on every call.
position_map random_layout(const section_graph& graph, double width, double height);

// The sections of the order on a circle around the origin, evenly spaced
// for the graph's vertex count, the first at `start_angle` (radians).
position_map circle_layout(const section_graph_ordered& graph, double radius, double start_angle);

// The `index`-th point of a fixed spiral around the origin, about 180 apart
// along it. Cached per thread.
point_t get_initial_position(std::size_t index);

// Four zeros for an empty map.
layout_rect get_enclosing_rect(const position_map& positions);

position_map move_to_zero(point_t origin, position_map positions);

} // namespace osr::model
