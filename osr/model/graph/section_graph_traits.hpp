// Boost Graph traits of the section graph views, so that the library's
// searches run on them unchanged. Heavy: include it only where an algorithm
// is instantiated.
#pragma once

#include "osr/model/graph/section_graph_view.hpp"

#include <boost/graph/graph_traits.hpp>
#include <boost/graph/properties.hpp>
#include <boost/property_map/property_map.hpp>

namespace osr::model::detail {

// Converts to both Boost tags: incidence for out_edges and out_degree, vertex list for vertices
// and num_vertices. Algorithms that dispatch on either category accept it.
struct section_graph_traversal : boost::incidence_graph_tag, boost::vertex_list_graph_tag
{
};

// Shared by the directed and undirected views, which differ in the category tag alone. Parallel
// edges are ruled out because targets come from a set, holding each section once.
template <class Directed> struct section_graph_traits_base
{
    using vertex_descriptor = section_id;
    using edge_descriptor = section_edge;
    using directed_category = Directed;
    using edge_parallel_category = boost::disallow_parallel_edge_tag;
    using traversal_category = section_graph_traversal;
    using vertex_iterator = section_vertex_iterator;
    using out_edge_iterator = section_out_edge_iterator;
    using vertices_size_type = std::size_t;
    using edges_size_type = std::size_t;
    using degree_size_type = std::size_t;
    static vertex_descriptor null_vertex() { return {}; }
};

} // namespace osr::model::detail

namespace boost {

template <>
struct graph_traits<osr::model::section_graph>
    : osr::model::detail::section_graph_traits_base<directed_tag>
{
};
// Here out_edges reads the neighbour sets, so an edge shows up from both of its ends, each time
// with the queried section as source.
template <>
struct graph_traits<osr::model::section_graph_undirected>
    : osr::model::detail::section_graph_traits_base<undirected_tag>
{
};

// `reference` is a plain value since get returns the number by value; the map can be read but not
// written.
template <> struct property_traits<osr::model::section_index_map>
{
    using key_type = osr::model::section_id;
    using value_type = std::size_t;
    using reference = std::size_t;
    using category = readable_property_map_tag;
};

// Must name the type that get(vertex_index, graph) returns, as generic code declares its index map
// through this trait.
template <> struct property_map<osr::model::section_graph, vertex_index_t>
{
    using type = osr::model::section_index_map;
    using const_type = type;
};
template <> struct property_map<osr::model::section_graph_undirected, vertex_index_t>
{
    using type = osr::model::section_index_map;
    using const_type = type;
};

} // namespace boost

namespace osr::model {

// Found by argument-dependent lookup through the graph's namespace. The returned map points at the
// graph's vertex table, so the graph has to outlive it.
inline section_index_map get(boost::vertex_index_t, const section_graph& g)
{
    return vertex_index_of(g);
}
inline section_index_map get(boost::vertex_index_t, const section_graph_undirected& g)
{
    return vertex_index_of(g.graph);
}

} // namespace osr::model
