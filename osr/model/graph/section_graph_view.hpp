// The section graph seen as a graph of the generic graph algorithms: a vertex
// is a section id, an edge the (source, target) pair of a transition, and the
// vertex number is the `index` of the vertex entry. The Boost Graph traits
// for these functions are in section_graph_traits.hpp.
#pragma once

#include "osr/model/graph/section_graph.hpp"

#include <cstddef>
#include <iterator>
#include <utility>

namespace osr::model {

using section_edge = transition; // (source, target)

// The ids of the vertex table, in its iteration order.
class section_vertex_iterator
{
    using base = persist::table<section_graph_info>::iterator;

public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = section_id;
    using difference_type = std::ptrdiff_t;
    using pointer = const section_id*;
    using reference = const section_id&;

    section_vertex_iterator() = default;
    explicit section_vertex_iterator(base it) : it_(it) {}

    reference operator*() const { return it_->id; }
    pointer operator->() const { return &it_->id; }
    section_vertex_iterator& operator++()
    {
        ++it_;
        return *this;
    }
    section_vertex_iterator operator++(int)
    {
        auto old = *this;
        ++it_;
        return old;
    }
    friend bool operator==(const section_vertex_iterator&,
                           const section_vertex_iterator&) = default;

private:
    base it_;
};

// The edges (v, t) for every t of one adjacency set, in the set's order.
class section_out_edge_iterator
{
    using base = section_set::iterator;

public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = section_edge;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = section_edge;

    section_out_edge_iterator() = default;
    section_out_edge_iterator(section_id source, base it) : source_(source), it_(it) {}

    section_edge operator*() const { return {source_, *it_}; }
    section_out_edge_iterator& operator++()
    {
        ++it_;
        return *this;
    }
    section_out_edge_iterator operator++(int)
    {
        auto old = *this;
        ++it_;
        return old;
    }
    friend bool operator==(const section_out_edge_iterator& a, const section_out_edge_iterator& b)
    {
        return a.it_ == b.it_;
    }

private:
    section_id source_;
    base it_;
};

using section_vertex_range = std::pair<section_vertex_iterator, section_vertex_iterator>;
using section_out_edge_range = std::pair<section_out_edge_iterator, section_out_edge_iterator>;

namespace detail {
inline section_out_edge_range adjacent_edges(const section_id& v,
                                             const section_adjacency& adjacency)
{
    const section_set* set = adjacency.find(v);
    if (!set) {
        return {};
    }
    return {{v, set->begin()}, {v, set->end()}};
}
inline std::size_t adjacent_count(const section_id& v, const section_adjacency& adjacency)
{
    const section_set* set = adjacency.find(v);
    return set ? set->size() : 0;
}
} // namespace detail

// The ranges refer into `g` and stay valid while that value lives.
inline section_vertex_range vertices(const section_graph& g)
{
    return {section_vertex_iterator(g.sections.begin()), section_vertex_iterator(g.sections.end())};
}
inline std::size_t num_vertices(const section_graph& g)
{
    return g.sections.size();
}
inline section_out_edge_range out_edges(const section_id& v, const section_graph& g)
{
    return detail::adjacent_edges(v, g.edges.successors);
}
inline std::size_t out_degree(const section_id& v, const section_graph& g)
{
    return detail::adjacent_count(v, g.edges.successors);
}

inline section_vertex_range vertices(const section_graph_undirected& g)
{
    return vertices(g.graph);
}
inline std::size_t num_vertices(const section_graph_undirected& g)
{
    return num_vertices(g.graph);
}
inline section_out_edge_range out_edges(const section_id& v, const section_graph_undirected& g)
{
    return detail::adjacent_edges(v, g.graph.edges.neighbours);
}
inline std::size_t out_degree(const section_id& v, const section_graph_undirected& g)
{
    return detail::adjacent_count(v, g.graph.edges.neighbours);
}

inline section_id source(const section_edge& e, const section_graph&)
{
    return e.first;
}
inline section_id target(const section_edge& e, const section_graph&)
{
    return e.second;
}
inline section_id source(const section_edge& e, const section_graph_undirected&)
{
    return e.first;
}
inline section_id target(const section_edge& e, const section_graph_undirected&)
{
    return e.second;
}

// The vertex number of a section id; a section that is not a vertex throws
// std::out_of_range "key not found".
struct section_index_map
{
    const persist::table<section_graph_info>* sections = nullptr;
    std::size_t operator[](const section_id& v) const { return sections->at(v).index; }
};
inline std::size_t get(const section_index_map& m, const section_id& v)
{
    return m[v];
}
inline section_index_map vertex_index_of(const section_graph& g)
{
    return {&g.sections};
}

} // namespace osr::model
