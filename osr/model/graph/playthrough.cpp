#include "osr/model/graph/playthrough.hpp"
#include "osr/model/graph/section_graph_traits.hpp"

#include <boost/graph/dag_shortest_paths.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <boost/graph/exception.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/graph/two_bit_color_map.hpp>
#include <boost/property_map/property_map.hpp>

#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

namespace osr::model {

graph_distance operator+(graph_distance a, graph_distance b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a.value, b.value, &sum)) {
        return a.value > 0 ? graph_distance::unreachable() : -graph_distance::unreachable();
    }
    if (sum == std::numeric_limits<std::int64_t>::min()) {
        return -graph_distance::unreachable();
    }
    return {sum};
}

graph_distance operator-(graph_distance a)
{
    if (a.value == std::numeric_limits<std::int64_t>::min()) {
        return graph_distance::unreachable();
    }
    return {-a.value};
}

namespace {

constexpr graph_distance zero{0};
constexpr graph_distance infinity = graph_distance::unreachable();

// The sum of the searches: an unreachable side stays unreachable.
struct closed_plus
{
    graph_distance operator()(graph_distance a, graph_distance b) const
    {
        if (a == infinity || b == infinity) {
            return infinity;
        }
        return a + b;
    }
};

// The weight of an edge is the duration of its target, negated for the
// longest walk.
template <bool Negated> struct target_duration_map
{
    const persist::table<section_graph_info>* sections = nullptr;
};
template <bool Negated>
graph_distance get(const target_duration_map<Negated>& m, const section_edge& e)
{
    const graph_distance d{m.sections->at(e.second).duration_ms};
    return Negated ? -d : d;
}

} // namespace
} // namespace osr::model

namespace boost {
template <bool Negated> struct property_traits<osr::model::target_duration_map<Negated>>
{
    using key_type = osr::model::section_edge;
    using value_type = osr::model::graph_distance;
    using reference = osr::model::graph_distance;
    using category = readable_property_map_tag;
};
} // namespace boost

namespace osr::model {
namespace {

// One search's results, addressed by vertex index. Any map keyed by every
// vertex id iterates in the vertex table's order (the trie's shape follows
// from the keys alone), so walking the table meets the sections in the order
// of the result maps.
struct search_arrays
{
    std::vector<graph_distance> distance;
    std::vector<section_id> predecessor;

    auto distance_map(section_index_map index)
    {
        return boost::make_iterator_property_map(distance.begin(), index);
    }
    auto predecessor_map(section_index_map index)
    {
        return boost::make_iterator_property_map(predecessor.begin(), index);
    }
    void reset(std::size_t n)
    {
        distance.assign(n, infinity);
        predecessor.assign(n, section_id{});
    }
};

void dijkstra_search(const section_graph& graph, const section_id& source, search_arrays& out)
{
    const auto index = vertex_index_of(graph);
    const std::size_t n = num_vertices(graph);
    out.reset(n);
    boost::two_bit_color_map<section_index_map> color(n, index);
    boost::dijkstra_shortest_paths(
        graph, source, out.predecessor_map(index), out.distance_map(index),
        target_duration_map<false>{&graph.sections}, index, std::less<graph_distance>(),
        closed_plus(), infinity, zero, boost::default_dijkstra_visitor(), color);
}

struct exit_found
{
    section_id id;
    graph_distance distance;
};

std::optional<exit_found> nearest_exit(const section_graph& graph, const search_arrays& found)
{
    std::optional<exit_found> best;
    graph_distance best_distance = infinity;
    for (const auto& v : graph.sections) {
        const graph_distance d = found.distance[v.index];
        if (d < best_distance && graph.edges.exits.count(v.id)) {
            best_distance = d;
            best = exit_found{v.id, d};
        }
    }
    return best;
}

persist::map<section_id, section_id> walk_to(const section_graph& graph, const search_arrays& found,
                                             const section_id& source, const section_id& exit)
{
    persist::map<section_id, section_id> next;
    next = next.set(exit, exit);
    section_id current = exit;
    while (current != source) {
        const section_id p = found.predecessor[graph.sections.at(current).index];
        next = next.set(p, current);
        current = p;
    }
    return next;
}

// Keeps the first strictly better walk of the entries' searches.
struct best_walk
{
    std::optional<section_graph_path> kept;

    void offer(const section_graph& graph, const search_arrays& found, const section_id& entry,
               graph_distance offset)
    {
        const auto exit = nearest_exit(graph, found);
        if (!exit) {
            return;
        }
        const graph_distance distance = exit->distance + offset;
        if (!kept || distance < kept->distance) {
            kept = section_graph_path{walk_to(graph, found, entry, exit->id), distance};
        }
    }
};

// The entries of a graph: vertices with a start probability above 0 (one
// that is not a number is not).
template <class F> bool for_each_entry(const section_graph& graph, F&& f)
{
    bool seen = false;
    for (const auto& [id, probability] : graph.edges.start_probabilities) {
        if (!(probability > 0.0f)) {
            continue;
        }
        const section_graph_info* v = graph.sections.find(id);
        if (!v) {
            continue;
        }
        seen = true;
        f(*v);
    }
    return seen;
}

} // namespace

dijkstra_result run_dijkstra(const section_graph& graph, const section_id& source)
{
    search_arrays found;
    dijkstra_search(graph, source, found);
    dijkstra_result result{source, {}, {}};
    for (const auto& v : graph.sections) {
        result.distances = result.distances.set(v.id, found.distance[v.index]);
        result.predecessors = result.predecessors.set(v.id, found.predecessor[v.index]);
    }
    return result;
}

section_graph_path find_shortest_path(const section_graph& graph, const dijkstra_result& result,
                                      graph_distance offset)
{
    const section_id* exit = nullptr;
    graph_distance best = infinity;
    for (const auto& [id, distance] : result.distances) {
        if (distance < best && graph.edges.exits.count(id)) {
            best = distance;
            exit = &id;
        }
    }
    if (!exit) {
        return {};
    }
    section_graph_path path{{}, best + offset};
    path.next = path.next.set(*exit, *exit);
    section_id current = *exit;
    while (current != result.source) {
        const section_id p = result.predecessors.at(current);
        // A chain that comes back to a section never reaches the source.
        if (path.next.find(p)) {
            throw std::invalid_argument("predecessor chain does not reach the source");
        }
        path.next = path.next.set(p, current);
        current = p;
    }
    return path;
}

shortest_path_result find_shortest_path(const section_graph& graph)
{
    search_arrays found;
    best_walk best;
    const bool entries = for_each_entry(graph, [&](const section_graph_info& entry) {
        dijkstra_search(graph, entry.id, found);
        best.offer(graph, found, entry.id, graph_distance{entry.duration_ms});
    });
    if (!entries) {
        return no_entry{};
    }
    if (best.kept) {
        return *std::move(best.kept);
    }
    if (graph.edges.exits.empty()) {
        return no_exit{};
    }
    return no_path_from_entry_to_exit{};
}

longest_path_result find_longest_path(const section_graph& graph)
{
    const auto index = vertex_index_of(graph);
    const std::size_t n = num_vertices(graph);
    std::vector<boost::default_color_type> colors(n, boost::white_color);
    const auto color = boost::make_iterator_property_map(colors.begin(), index);
    try {
        std::vector<section_id> order;
        order.reserve(n);
        boost::topological_sort(graph, std::back_inserter(order),
                                boost::color_map(color).vertex_index_map(index));
    } catch (const boost::not_a_dag&) {
        return graph_has_cycles{};
    }

    search_arrays found;
    best_walk best;
    const bool entries = for_each_entry(graph, [&](const section_graph_info& entry) {
        found.reset(n);
        std::fill(colors.begin(), colors.end(), boost::white_color);
        boost::dag_shortest_paths(graph, entry.id, found.distance_map(index),
                                  target_duration_map<true>{&graph.sections}, color,
                                  found.predecessor_map(index), boost::default_dijkstra_visitor(),
                                  std::less<graph_distance>(), closed_plus(), infinity, zero);
        best.offer(graph, found, entry.id, -graph_distance{entry.duration_ms});
    });
    if (!entries) {
        return no_entry{};
    }
    if (!best.kept) {
        return section_graph_path{};
    }
    return section_graph_path{best.kept->next, -best.kept->distance};
}

persist::map<std::size_t, std::size_t>
get_min_section_order_index(const persist::flex_vector<section_id>& order,
                            const components_info& components)
{
    persist::map<std::size_t, std::size_t> first;
    std::size_t i = 0;
    for (const auto& id : order) {
        const std::size_t* c = components.components.find(id);
        if (c) {
            const std::size_t* known = first.find(*c);
            if (!known || i < *known) {
                first = first.set(*c, i);
            }
        }
        ++i;
    }
    return first;
}

} // namespace osr::model
