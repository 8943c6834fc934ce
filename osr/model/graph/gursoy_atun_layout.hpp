// A self-organising layout of a section graph on a disc: sections joined by
// transitions end up near each other. Reproducible: every call draws from a
// generator of its own with the same fixed seed.
#pragma once

#include "osr/model/graph/layout.hpp"
#include "osr/model/graph/section_graph.hpp"

#include <cstdint>

namespace osr::model {

struct gursoy_atun_args
{
    section_graph graph;
    double radius = 1.0;         // of the disc around the origin
    std::int32_t iterations = 0; // steps; below 2 the sections keep their random start
};

// The whole layout in one call, which marks the state done. Positions of
// sections that are no longer in a graph of two or more sections are kept.
layout_state gursoy_atun_layout_iterate(layout_state state, const gursoy_atun_args& args);

} // namespace osr::model
