// Playthroughs of a section graph: walks from an entry (a section with a
// positive start probability) to an exit, measured in milliseconds of music.
#pragma once

#include "osr/model/graph/section_graph.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <variant>

namespace osr::model {

// Milliseconds; the largest value stands for a section that cannot be reached.
struct graph_distance
{
    std::int64_t value = 0;

    static constexpr graph_distance unreachable()
    {
        return {std::numeric_limits<std::int64_t>::max()};
    }
    friend constexpr auto operator<=>(graph_distance, graph_distance) = default;
};

// Sums saturate: above at `unreachable`, below at its negation, so that a
// negated distance is always a distance.
constexpr graph_distance operator-(graph_distance a)
{
    return {a.value == std::numeric_limits<std::int64_t>::min()
                ? graph_distance::unreachable().value
                : -a.value};
}
constexpr graph_distance operator+(graph_distance a, graph_distance b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a.value, b.value, &sum)) {
        return a.value > 0 ? graph_distance::unreachable() : -graph_distance::unreachable();
    }
    return sum == std::numeric_limits<std::int64_t>::min() ? -graph_distance::unreachable()
                                                           : graph_distance{sum};
}

struct dijkstra_result
{
    section_id source;
    persist::map<section_id, graph_distance> distances; // every vertex
    persist::map<section_id, section_id> predecessors;  // every vertex
    bool operator==(const dijkstra_result&) const = default;
};

struct section_graph_path
{
    persist::map<section_id, section_id> next; // the exit maps to itself; empty: no walk
    graph_distance distance;                   // every section of the walk counted
    bool operator==(const section_graph_path&) const = default;
};

struct no_entry
{
    bool operator==(const no_entry&) const = default;
};
struct no_exit
{
    bool operator==(const no_exit&) const = default;
};
struct no_path_from_entry_to_exit
{
    bool operator==(const no_path_from_entry_to_exit&) const = default;
};
struct graph_has_cycles
{
    bool operator==(const graph_has_cycles&) const = default;
};

using shortest_path_result =
    std::variant<no_entry, no_exit, no_path_from_entry_to_exit, section_graph_path>;
using longest_path_result = std::variant<no_entry, graph_has_cycles, section_graph_path>;

// Shortest durations from `source` (a vertex) to every section, the target's
// duration weighing each edge. A negative duration on an edge the search
// examines throws std::invalid_argument "The graph may not contain an edge
// with negative weight."
dijkstra_result run_dijkstra(const section_graph& graph, const section_id& source);

// The walk to the nearest exit of a finished search, `offset` added to its
// distance; an empty path when no exit was reached.
section_graph_path find_shortest_path(const section_graph& graph, const dijkstra_result& result,
                                      graph_distance offset);

// The shortest playthrough over all entries, or why there is none.
shortest_path_result find_shortest_path(const section_graph& graph);

// The longest playthrough; `graph_has_cycles` for a graph with any cycle.
longest_path_result find_longest_path(const section_graph& graph);

// Per component number, the first position of `order` holding one of its sections.
persist::map<std::size_t, std::size_t>
get_min_section_order_index(const persist::flex_vector<section_id>& order,
                            const components_info& components);

} // namespace osr::model
