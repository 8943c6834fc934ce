// Statistics of a section graph for display beside it.
#pragma once

#include "osr/model/graph/playthrough.hpp"
#include "osr/model/graph/section_graph.hpp"

#include <cstddef>
#include <optional>

namespace osr::model {

// Strong components with every section that lies on no cycle gathered in
// one component, `single_sections`.
struct compact_components_info
{
    std::size_t count = 0;
    std::optional<std::size_t> single_sections;
    persist::map<section_id, std::size_t> components;
    bool operator==(const compact_components_info&) const = default;
};

struct graph_info
{
    std::size_t vertex_count = 0;
    shortest_path_result shortest_path;
    longest_path_result longest_path;
    components_info components; // sections joined either way share one
    compact_components_info strong_components;
    bool operator==(const graph_info&) const = default;
};

graph_info compute_graph_info(const section_graph& graph);

// A component number of `strong` at or above its count makes room for itself.
compact_components_info compact_single_section_components(const components_info& strong,
                                                          const section_adjacency& successors);

} // namespace osr::model
