// What the searches over one section graph share. The graph is prepared once
// per query into the view the Boost searches run on: the graph view of
// section_graph_view.hpp (the same vertex order, edge order and vertex index)
// whose vertices carry their vertex number beside their id, and whose
// successors and neighbours lie in arrays in the sets' iteration order, so
// that a step of a search reads arrays instead of walking tries. Internal to
// the graph functions; heavy (Boost Graph).
#pragma once

#include "osr/model/graph/playthrough.hpp"
#include "osr/model/graph/section_graph_traits.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace osr::model::detail {

constexpr std::size_t no_vertex = static_cast<std::size_t>(-1);

// A section id with its vertex number (no_vertex: the id is not a vertex).
struct vertex_ref
{
    section_id id;
    std::size_t index = no_vertex;
    friend bool operator==(const vertex_ref& a, const vertex_ref& b) { return a.id == b.id; }
};

struct edge_ref
{
    vertex_ref source;
    vertex_ref target;
    friend bool operator==(const edge_ref&, const edge_ref&) = default;
};

// Open addressing over the vertex ids.
class section_index_cache
{
public:
    explicit section_index_cache(const persist::table<section_graph_info>& sections);

    // no_vertex for an id that is not a vertex.
    std::size_t find(const section_id& v) const
    {
        for (std::size_t i = slot_of(v.w0);; i = (i + 1) & mask_) {
            const slot& s = slots_[i];
            if (s.index == no_vertex || (s.w0 == v.w0 && s.w1 == v.w1)) {
                return s.index;
            }
        }
    }

private:
    struct slot
    {
        std::uint64_t w0 = 0;
        std::uint64_t w1 = 0;
        std::size_t index = no_vertex;
    };
    std::size_t slot_of(std::uint64_t w0) const
    {
        // Fibonacci hashing spreads ids that share their low bits.
        return static_cast<std::size_t>((w0 * 0x9e3779b97f4a7c15ull) >> shift_);
    }

    std::vector<slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 63;
};

// The algorithms' arrays are addressed by the vertex numbers: a graph not
// built by make_graph_sections must not send them out of bounds. Throws
// std::invalid_argument unless they are 0 to n - 1.
void check_vertex_numbers(const persist::table<section_graph_info>& sections);

// Throws std::out_of_range "key not found", as the vertex table's lookup does.
[[noreturn]] void throw_not_a_vertex();

// The vertex index map of the searches: the `index` of the vertex entry.
struct ref_index_map
{
};
inline std::size_t get(ref_index_map, const vertex_ref& v)
{
    if (v.index == no_vertex) {
        throw_not_a_vertex();
    }
    return v.index;
}

// One adjacency (successors or neighbours) by vertex index.
struct adjacency_lists
{
    std::vector<std::size_t> first; // n + 1 offsets into targets
    std::vector<vertex_ref> targets;
};

// The edges (v, t) of one prepared list.
class prepared_edge_iterator
{
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = edge_ref;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = edge_ref;

    prepared_edge_iterator() = default;
    prepared_edge_iterator(vertex_ref source, const vertex_ref* at) : source_(source), at_(at) {}

    edge_ref operator*() const { return {source_, *at_}; }
    prepared_edge_iterator& operator++()
    {
        ++at_;
        return *this;
    }
    prepared_edge_iterator operator++(int)
    {
        auto old = *this;
        ++at_;
        return old;
    }
    friend bool operator==(const prepared_edge_iterator& a, const prepared_edge_iterator& b)
    {
        return a.at_ == b.at_;
    }

private:
    vertex_ref source_;
    const vertex_ref* at_ = nullptr;
};

// A graph prepared for its searches. Throws std::invalid_argument when the
// vertex numbers are not 0 to n - 1, which the searches' arrays rely on.
struct search_graph
{
    const section_graph& graph;
    section_index_cache cache;
    std::vector<section_id> ids;         // by index
    std::vector<std::int64_t> durations; // by index
    std::vector<char> exits;             // by index
    std::vector<vertex_ref> table_order; // the vertex table's order
    adjacency_lists successors;
    adjacency_lists neighbours;

    explicit search_graph(const section_graph& g);
    search_graph(const search_graph&) = delete;
    search_graph& operator=(const search_graph&) = delete;

    std::size_t size() const { return ids.size(); }
    // Throws std::out_of_range "key not found" for an id that is not a vertex.
    vertex_ref at(const section_id& id) const
    {
        const std::size_t i = cache.find(id);
        if (i == no_vertex) {
            throw_not_a_vertex();
        }
        return {id, i};
    }
};

// The prepared graph, directed (successors) or not (neighbours).
template <bool Directed> struct search_view
{
    const search_graph* g;
    const adjacency_lists& lists() const { return Directed ? g->successors : g->neighbours; }
};

template <bool Directed>
std::pair<const vertex_ref*, const vertex_ref*> vertices(const search_view<Directed>& v)
{
    return {v.g->table_order.data(), v.g->table_order.data() + v.g->table_order.size()};
}
template <bool Directed> std::size_t num_vertices(const search_view<Directed>& v)
{
    return v.g->size();
}
template <bool Directed>
std::pair<prepared_edge_iterator, prepared_edge_iterator> out_edges(const vertex_ref& u,
                                                                    const search_view<Directed>& v)
{
    if (u.index == no_vertex) {
        return {};
    }
    const auto& l = v.lists();
    const vertex_ref* base = l.targets.data();
    return {{u, base + l.first[u.index]}, {u, base + l.first[u.index + 1]}};
}
template <bool Directed> std::size_t out_degree(const vertex_ref& u, const search_view<Directed>& v)
{
    return u.index == no_vertex ? 0 : v.lists().first[u.index + 1] - v.lists().first[u.index];
}
template <bool Directed> vertex_ref source(const edge_ref& e, const search_view<Directed>&)
{
    return e.source;
}
template <bool Directed> vertex_ref target(const edge_ref& e, const search_view<Directed>&)
{
    return e.target;
}
template <bool Directed> ref_index_map get(boost::vertex_index_t, const search_view<Directed>&)
{
    return {};
}

template <bool Directed> struct search_view_traits
{
    using vertex_descriptor = vertex_ref;
    using edge_descriptor = edge_ref;
    using directed_category =
        std::conditional_t<Directed, boost::directed_tag, boost::undirected_tag>;
    using edge_parallel_category = boost::disallow_parallel_edge_tag;
    using traversal_category = section_graph_traversal;
    using vertex_iterator = const vertex_ref*;
    using out_edge_iterator = prepared_edge_iterator;
    using vertices_size_type = std::size_t;
    using edges_size_type = std::size_t;
    using degree_size_type = std::size_t;
    static vertex_descriptor null_vertex() { return {}; }
};

shortest_path_result find_shortest_path(const search_graph& g);
longest_path_result find_longest_path(const search_graph& g);

} // namespace osr::model::detail

namespace boost {
template <> struct property_traits<osr::model::detail::ref_index_map>
{
    using key_type = osr::model::detail::vertex_ref;
    using value_type = std::size_t;
    using reference = std::size_t;
    using category = readable_property_map_tag;
};
template <bool Directed>
struct graph_traits<osr::model::detail::search_view<Directed>>
    : osr::model::detail::search_view_traits<Directed>
{
};
template <bool Directed>
struct property_map<osr::model::detail::search_view<Directed>, vertex_index_t>
{
    using type = osr::model::detail::ref_index_map;
    using const_type = type;
};
} // namespace boost
