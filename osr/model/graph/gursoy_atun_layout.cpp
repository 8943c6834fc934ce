/*
 * Places the sections of a graph on a disc with Boost's Gursoy-Atun layout, which works on an
 * array of points by vertex number, and then copies the points into the state's map by section id.
 */
#include "osr/model/graph/gursoy_atun_layout.hpp"
#include "osr/model/graph/section_graph_search.hpp"

#include <boost/graph/gursoy_atun_layout.hpp>
#include <boost/graph/topology.hpp>
#include <boost/property_map/property_map.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace osr::model {

layout_state gursoy_atun_layout_iterate(layout_state state, const gursoy_atun_args& args)
{
    if (state.done) {
        return state;
    }
    const section_graph& graph = args.graph;
    const std::size_t n = num_vertices(graph);
    state.done = true;
    if (n == 0) {
        state.positions = {};
        return state;
    }
    // A lone section needs no search and goes to the centre; the map is built anew, so earlier
    // positions are dropped.
    if (n == 1) {
        state.positions = position_map{}.set(graph.sections.begin()->id, point_t{0.0, 0.0});
        return state;
    }

    // Vertex numbers index the points below, so they are checked before the first use.
    detail::check_vertex_numbers(graph.sections);
    using topology = boost::circle_topology<std::mt19937>;
    const topology space(args.radius);
    const auto index = vertex_index_of(graph);
    std::vector<topology::point_type> points(n);
    const auto position = boost::make_iterator_property_map(points.begin(), index);
    // Boost spreads the learning over nsteps - 1 rounds, which leaves a
    // single step undefined: below two steps only the random start is drawn.
    const int steps = args.iterations >= 2 ? args.iterations : 0;
    // The neighbourhood shrinks from the square root of n to 1 while the learning constant falls
    // from 0.8 to 0.2; 16 sections start at 4.
    boost::gursoy_atun_layout(graph, space, position, steps, std::sqrt(static_cast<double>(n)), 1.0,
                              0.8, 0.2, index);

    for (const auto& v : graph.sections) {
        const auto& p = points[v.index];
        state.positions = state.positions.set(v.id, point_t{p[0], p[1]});
    }
    return state;
}

} // namespace osr::model
