/*
 * Runs four searches over one detail::search_graph built from the section graph: shortest walk,
 * longest walk, connected components and strong components. The component searches write their
 * numbers into vectors by vertex index, and walking table_order turns these into values keyed by
 * section id. Strong components also pass through compact, which renumbers them and gathers the
 * sections on no cycle into one last group. compact takes its input as callables, so it works on
 * the search's vectors as well as on ready-made maps by id.
 */
#include "osr/model/graph/graph_info.hpp"
#include "osr/model/graph/section_graph_search.hpp"

#include <boost/graph/connected_components.hpp>
#include <boost/graph/strong_components.hpp>
#include <boost/graph/two_bit_color_map.hpp>
#include <boost/property_map/property_map.hpp>

#include <algorithm>
#include <vector>

namespace osr::model {
namespace {

// Component numbers by vertex index, and their count.
struct numbering
{
    std::vector<std::size_t> numbers;
    std::size_t count = 0;
};

numbering connected_components_of(const detail::search_graph& g)
{
    numbering out{std::vector<std::size_t>(g.size()), 0};
    // With no vertices the result is already complete, with no numbers and a count of 0, so no
    // search runs.
    if (g.size() == 0) {
        return out;
    }
    const detail::ref_index_map index;
    boost::two_bit_color_map<detail::ref_index_map> color(g.size(), index);
    out.count =
        boost::connected_components(detail::search_view<false>{&g},
                                    boost::make_iterator_property_map(out.numbers.begin(), index),
                                    boost::color_map(color).vertex_index_map(index));
    return out;
}

numbering strong_components_of(const detail::search_graph& g)
{
    numbering out{std::vector<std::size_t>(g.size()), 0};
    if (g.size() == 0) {
        return out;
    }
    const detail::ref_index_map index;
    // Roots and discovery times are working storage of Boost's search, one slot per vertex; only
    // the component numbers leave this function.
    std::vector<detail::vertex_ref> roots(g.size());
    std::vector<std::size_t> discovered(g.size());
    boost::two_bit_color_map<detail::ref_index_map> color(g.size(), index);
    out.count = boost::strong_components(
        detail::search_view<true>{&g},
        boost::make_iterator_property_map(out.numbers.begin(), index),
        boost::root_map(boost::make_iterator_property_map(roots.begin(), index))
            .discover_time_map(boost::make_iterator_property_map(discovered.begin(), index))
            .color_map(color)
            .vertex_index_map(index));
    return out;
}

components_info components_of(const detail::search_graph& g, const numbering& n)
{
    components_info info{n.count, {}};
    for (const auto& v : g.table_order) {
        info.components = info.components.set(v.id, n.numbers[v.index]);
    }
    return info;
}

// `for_each(f)` calls f(id, component) for every section; `loops_back(id)`
// tells whether a section has a transition to itself.
template <class ForEach, class LoopsBack>
compact_components_info compact(std::size_t count, ForEach&& for_each, LoopsBack&& loops_back)
{
    // Calls for_each three times, to count, to mark and to assign, so it must give the same pairs
    // each time. Example: sizes 1, 3, 1 without loops in components 0 and 2 leave only component 1
    // as a group, renumbered 0; the two lone sections get number 1, single_sections is 1 and count
    // is 2.
    std::vector<std::size_t> sizes(count, 0);
    for_each([&](const section_id&, std::size_t c) {
        // The count is only a starting size; without this growth a larger number would be counted
        // past the end of the vector.
        if (c >= sizes.size()) {
            sizes.resize(c + 1, 0);
        }
        ++sizes[c];
    });
    // Groups are numbered in ascending order of their old numbers.
    constexpr std::size_t unnumbered = static_cast<std::size_t>(-1);
    std::vector<std::size_t> group_of(sizes.size(), unnumbered);
    std::vector<section_id> lone;
    for_each([&](const section_id& id, std::size_t c) {
        // One section alone is still a cycle if it has a transition to itself, and then it keeps a
        // group of its own.
        if (sizes[c] == 1 && !loops_back(id)) {
            lone.push_back(id);
        } else {
            // The 0 only marks the component as a group; its final number follows below.
            group_of[c] = 0;
        }
    });
    std::size_t groups = 0;
    // Numbers that no section uses stay unnumbered here, so the groups run from 0 without gaps.
    for (auto& g : group_of) {
        if (g != unnumbered) {
            g = groups++;
        }
    }
    compact_components_info info{groups, std::nullopt, {}};
    for_each([&](const section_id& id, std::size_t c) {
        info.components = info.components.set(id, group_of[c] != unnumbered ? group_of[c] : groups);
    });
    // With no lone section, single_sections stays empty and the count covers the groups alone.
    if (!lone.empty()) {
        info.single_sections = groups;
        info.count = groups + 1;
    }
    return info;
}

} // namespace

compact_components_info compact_single_section_components(const components_info& strong,
                                                          const section_adjacency& successors)
{
    return compact(
        strong.count,
        [&](auto&& f) {
            for (const auto& [id, c] : strong.components) {
                f(id, c);
            }
        },
        [&](const section_id& id) {
            // A section without an entry in the adjacency has no transition out, hence none to
            // itself.
            const section_set* out = successors.find(id);
            return out && out->count(id);
        });
}

graph_info compute_graph_info(const section_graph& graph)
{
    const detail::search_graph g(graph);
    graph_info info;
    info.shortest_path = detail::find_shortest_path(g);
    info.longest_path = detail::find_longest_path(g);
    info.vertex_count = g.size();
    info.components = components_of(g, connected_components_of(g));
    const numbering strong = strong_components_of(g);
    info.strong_components = compact(
        strong.count,
        [&](auto&& f) {
            for (const auto& v : g.table_order) {
                f(v.id, strong.numbers[v.index]);
            }
        },
        [&](const section_id& id) {
            const auto& lists = g.successors;
            const std::size_t i = g.cache.find(id);
            // The successors of vertex i are the targets from first[i] up to, but not including,
            // first[i + 1].
            return std::any_of(lists.targets.begin() + lists.first[i],
                               lists.targets.begin() + lists.first[i + 1],
                               [&](const detail::vertex_ref& t) { return t.id == id; });
        });
    return info;
}

} // namespace osr::model
