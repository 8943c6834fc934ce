// The converted graph of a force-directed layout. Includes the Boost
// adjacency list: only for the layout's own code and its tests.
#pragma once

#include "osr/model/graph/force_layout.hpp"
#include "osr/persist/array.hpp"
#include "osr/persist/vector.hpp"

#include <boost/graph/adjacency_list.hpp>

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace osr::model {

struct force_layout_edge
{
    float weight = 0.0f;
};

struct force_layout_vertex
{
    section_id id;
    std::size_t in_degree = 0; // transitions in from other sections
    std::size_t component = 0; // connected component from the args' info
};

struct force_layout_graph
{
    // Undirected; edges in a list in insertion order, parallel ones kept.
    using adjacency_list =
        boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                              force_layout_edge, boost::no_property, boost::listS>;

    adjacency_list adjacency;
    std::unordered_map<section_id, std::size_t, util::uuid_hash> index_of;
    std::vector<force_layout_vertex> vertex_table;       // by vertex number
    persist::vector<persist::array<std::size_t>> groups; // vertex numbers per component
};

} // namespace osr::model
