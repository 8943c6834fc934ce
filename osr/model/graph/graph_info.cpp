#include "osr/model/graph/graph_info.hpp"
#include "osr/model/graph/section_graph_traits.hpp"

#include <boost/graph/connected_components.hpp>
#include <boost/graph/strong_components.hpp>
#include <boost/graph/two_bit_color_map.hpp>
#include <boost/property_map/property_map.hpp>

#include <vector>

namespace osr::model {
namespace {

components_info components_of(const section_graph& graph, const std::vector<std::size_t>& numbers,
                              std::size_t count)
{
    components_info info{count, {}};
    for (const auto& v : graph.sections) {
        info.components = info.components.set(v.id, numbers[v.index]);
    }
    return info;
}

components_info connected_components_of(const section_graph& graph)
{
    const std::size_t n = num_vertices(graph);
    if (n == 0) {
        return {};
    }
    const section_graph_undirected undirected{graph};
    const auto index = vertex_index_of(graph);
    std::vector<std::size_t> numbers(n);
    boost::two_bit_color_map<section_index_map> color(n, index);
    const std::size_t count = boost::connected_components(
        undirected, boost::make_iterator_property_map(numbers.begin(), index),
        boost::color_map(color).vertex_index_map(index));
    return components_of(graph, numbers, count);
}

components_info strong_components_of(const section_graph& graph)
{
    const std::size_t n = num_vertices(graph);
    if (n == 0) {
        return {};
    }
    const auto index = vertex_index_of(graph);
    std::vector<std::size_t> numbers(n);
    std::vector<section_id> roots(n);
    std::vector<std::size_t> discovered(n);
    boost::two_bit_color_map<section_index_map> color(n, index);
    const std::size_t count = boost::strong_components(
        graph, boost::make_iterator_property_map(numbers.begin(), index),
        boost::root_map(boost::make_iterator_property_map(roots.begin(), index))
            .discover_time_map(boost::make_iterator_property_map(discovered.begin(), index))
            .color_map(color)
            .vertex_index_map(index));
    return components_of(graph, numbers, count);
}

} // namespace

compact_components_info compact_single_section_components(const components_info& strong,
                                                          const section_adjacency& successors)
{
    std::vector<std::size_t> sizes(strong.count, 0);
    for (const auto& [id, c] : strong.components) {
        if (c >= sizes.size()) {
            sizes.resize(c + 1, 0);
        }
        ++sizes[c];
    }
    // Groups are numbered in ascending order of their old numbers.
    constexpr std::size_t unnumbered = static_cast<std::size_t>(-1);
    std::vector<std::size_t> group_of(sizes.size(), unnumbered);
    std::vector<section_id> lone;
    for (const auto& [id, c] : strong.components) {
        const section_set* out = successors.find(id);
        if (sizes[c] == 1 && !(out && out->count(id))) {
            lone.push_back(id);
        } else {
            group_of[c] = 0;
        }
    }
    std::size_t groups = 0;
    for (auto& g : group_of) {
        if (g != unnumbered) {
            g = groups++;
        }
    }
    compact_components_info info{groups, std::nullopt, {}};
    for (const auto& [id, c] : strong.components) {
        if (group_of[c] != unnumbered) {
            info.components = info.components.set(id, group_of[c]);
        }
    }
    if (!lone.empty()) {
        for (const auto& id : lone) {
            info.components = info.components.set(id, groups);
        }
        info.single_sections = groups;
        info.count = groups + 1;
    }
    return info;
}

graph_info compute_graph_info(const section_graph& graph)
{
    graph_info info;
    info.shortest_path = find_shortest_path(graph);
    info.longest_path = find_longest_path(graph);
    info.vertex_count = num_vertices(graph);
    info.components = connected_components_of(graph);
    info.strong_components =
        compact_single_section_components(strong_components_of(graph), graph.edges.successors);
    return info;
}

} // namespace osr::model
