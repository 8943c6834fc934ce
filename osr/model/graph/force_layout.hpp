// A force-directed layout of a section graph: sections of one connected
// component push each other apart, transitions pull their sections together,
// and the components stand in a row, each in a box of its own. The graph is
// converted once into force_layout_args; force_layout_iterate is then called
// until the state it returns is done.
#pragma once

#include "osr/model/graph/graph_info.hpp"
#include "osr/model/graph/layout.hpp"
#include "osr/model/graph/section_graph.hpp"
#include "osr/persist/box.hpp"

// topology.hpp uses shared_ptr without including it.
#include <boost/shared_ptr.hpp>
#include <boost/graph/topology.hpp>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace osr::model {

struct force_layout_params
{
    double attraction = 1.0;
    double attraction_exponent = 2.0;
    double repulsion = 1.0;
    double repulsion_exponent = 2.5;
    double width = 1000.0;
    double height = 1000.0;
    double iterations = 20.0; // cooling steps of one call, as an unsigned count
    double temperature = 1.0; // largest move of a vertex in the first pass of a call
    bool operator==(const force_layout_params&) const = default;
};

// The graph by vertex number (force_layout_graph.hpp).
struct force_layout_graph;

using force_layout_weights = persist::map<transition, float>;

struct force_layout_args
{
    persist::box<force_layout_graph> layout_graph;
    force_layout_params params;
    graph_info info;
    persist::map<std::size_t, std::size_t> component_order; // sort key per component; 0 if none
    boost::rectangle_topology<> topology;
    double near_distance_squared = 0.0; // closer points count as coincident

    force_layout_args();
    // `info` is the statistics of `graph`; `weights` gives a weight per
    // (from, to) pair, 0 for a missing one. Throws std::overflow_error for an
    // infinite width or height.
    force_layout_args(const section_graph& graph, force_layout_params params, graph_info info,
                      persist::map<std::size_t, std::size_t> component_order,
                      const force_layout_weights& weights);
    force_layout_args(const force_layout_args&);
    force_layout_args(force_layout_args&&) noexcept;
    force_layout_args& operator=(const force_layout_args&);
    force_layout_args& operator=(force_layout_args&&) noexcept;
    ~force_layout_args();
};

// Square roots of 0 to 999, for the square roots of small integers.
extern const std::array<double, 1000> square_roots;

struct force_layout_state
{
    std::vector<point_t> positions; // by vertex number
    bool done = false;
    bool operator==(const force_layout_state&) const = default;
};

// A position per vertex of the args' graph: the layout's, or for a vertex the
// layout lacks, the spiral's point of its number.
force_layout_state to_force_layout_state(const layout_state& layout, const force_layout_args& args);

// Passes of falling temperature until the largest move is small or the
// temperature is spent, then the components packed in a row.
force_layout_state force_layout_iterate(force_layout_state state, const force_layout_args& args);

layout_state from_force_layout_state(const force_layout_state& state,
                                     const force_layout_args& args);

namespace detail {
// b to the power p, from the exponent bits of b; for positive b.
double fast_pow(double b, double p);
} // namespace detail

} // namespace osr::model
