/*
 * Finds the shortest and the longest walk from an entry to an exit, measured by the durations of
 * the sections walked. The shortest search runs Dijkstra from each entry; the longest first rules
 * out cycles, then looks for the smallest sum of negated durations. Both fill search_arrays, from
 * which best_walk picks an exit and rebuilds the walk through the predecessors. An edge costs the
 * duration of its target, so the entry's own duration is added afterwards as an offset.
 * run_dijkstra and the find_shortest_path that takes its result do this in two steps on maps by
 * section id.
 */
#include "osr/model/graph/playthrough.hpp"
#include "osr/model/graph/section_graph_search.hpp"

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

namespace detail {
namespace {

constexpr graph_distance zero{0};
constexpr graph_distance infinity = graph_distance::unreachable();

// The sum of the searches: an unreachable side stays unreachable.
struct closed_plus
{
    graph_distance operator()(graph_distance a, graph_distance b) const
    {
        // The searches compare this sum with the distance they hold, so a sum that fell below
        // infinity would look like a walk from a vertex never reached.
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
    const search_graph* g = nullptr;
};
// Boost reads the weight of an edge through this overload, which it finds by argument-dependent
// lookup.
template <bool Negated> graph_distance get(const target_duration_map<Negated>& m, const edge_ref& e)
{
    const graph_distance d{m.g->durations[get(ref_index_map{}, e.target)]};
    return Negated ? -d : d;
}

} // namespace
} // namespace detail
} // namespace osr::model

namespace boost {
// The map has no nested types, so Boost takes them from this specialisation. It must stand in
// namespace boost and before the first search that uses the map, hence the namespaces closed and
// reopened around it.
template <bool Negated> struct property_traits<osr::model::detail::target_duration_map<Negated>>
{
    using key_type = osr::model::detail::edge_ref;
    using value_type = osr::model::graph_distance;
    using reference = osr::model::graph_distance;
    using category = readable_property_map_tag;
};
} // namespace boost

namespace osr::model {
namespace detail {
namespace {

// One search's results, addressed by vertex index.
struct search_arrays
{
    // Sum of durations from the source, without the source's own; infinity where the search did
    // not arrive.
    std::vector<graph_distance> distance;
    std::vector<vertex_ref> predecessor;

    auto distance_map() { return boost::make_iterator_property_map(distance.begin(), index); }
    auto predecessor_map() { return boost::make_iterator_property_map(predecessor.begin(), index); }
    // Called before each search, so one object can serve all entries without a distance left over
    // from the entry before.
    void reset(std::size_t n)
    {
        distance.assign(n, infinity);
        predecessor.assign(n, vertex_ref{});
    }

    static constexpr ref_index_map index{};
};

// One call for the whole search keeps its relaxations inline.
[[gnu::flatten]] void dijkstra_search(const search_graph& g, const vertex_ref& source,
                                      search_arrays& out)
{
    const ref_index_map index;
    out.reset(g.size());
    boost::two_bit_color_map<ref_index_map> color(g.size(), index);
    // Dijkstra's method needs durations that are not negative, which is why the longest walk uses
    // another search. The source starts at zero.
    boost::dijkstra_shortest_paths(search_view<true>{&g}, source, out.predecessor_map(),
                                   out.distance_map(), target_duration_map<false>{&g}, index,
                                   std::less<graph_distance>(), closed_plus(), infinity, zero,
                                   boost::default_dijkstra_visitor(), color);
}

struct exit_found
{
    std::size_t index;
    graph_distance distance;
};

// Any map keyed by every vertex id iterates in the vertex table's order (the
// trie's shape follows from the keys alone), so walking the table meets the
// sections in the order of the result maps.
std::optional<exit_found> nearest_exit(const search_graph& g, const search_arrays& found)
{
    std::optional<exit_found> best;
    graph_distance best_distance = infinity;
    for (const vertex_ref& v : g.table_order) {
        const graph_distance d = found.distance[v.index];
        // Starting from infinity with a strict comparison, an unreachable exit is never chosen,
        // and among equal exits the first in table order stays. With negated durations the
        // smallest distance is the longest walk.
        if (d < best_distance && g.exits[v.index]) {
            best_distance = d;
            best = exit_found{v.index, d};
        }
    }
    return best;
}

// Goes backwards from the exit to the source and records each step forwards, with the exit mapped
// to itself as the end mark. A walk A, B, C becomes A to B, B to C, C to C; an entry that is
// itself the exit gives a single pair. The search must have reached the exit, or the chain would
// not lead to the source.
persist::map<section_id, section_id> walk_to(const search_graph& g, const search_arrays& found,
                                             const vertex_ref& source, std::size_t exit)
{
    persist::map<section_id, section_id> next;
    vertex_ref current{g.ids[exit], exit};
    next = next.set(current.id, current.id);
    while (current.index != source.index) {
        const vertex_ref p = found.predecessor[current.index];
        next = next.set(p.id, current.id);
        current = p;
    }
    return next;
}

// Keeps the first strictly better walk of the entries' searches.
struct best_walk
{
    // The distance held here already includes the entry's offset, so walks from different entries
    // compare fairly.
    std::optional<section_graph_path> kept;

    void offer(const search_graph& g, const search_arrays& found, const vertex_ref& entry,
               graph_distance offset)
    {
        const auto exit = nearest_exit(g, found);
        if (!exit) {
            return;
        }
        const graph_distance distance = exit->distance + offset;
        if (!kept || distance < kept->distance) {
            kept = section_graph_path{walk_to(g, found, entry, exit->index), distance};
        }
    }
};

// The entries of a graph: vertices with a start probability above 0 (one
// that is not a number is not).
template <class F> bool for_each_entry(const search_graph& g, F&& f)
{
    // The result tells whether any entry was found, which lets callers tell a graph without
    // entries from one whose entries lead to no exit.
    bool seen = false;
    for (const auto& [id, probability] : g.graph.edges.start_probabilities) {
        if (!(probability > 0.0f)) {
            continue;
        }
        const std::size_t i = g.cache.find(id);
        // A start probability may name a section that is not a vertex; it is passed over and does
        // not count as an entry.
        if (i == no_vertex) {
            continue;
        }
        seen = true;
        f(vertex_ref{id, i}, graph_distance{g.durations[i]});
    }
    return seen;
}

} // namespace

shortest_path_result find_shortest_path(const search_graph& g)
{
    search_arrays found;
    best_walk best;
    const bool entries = for_each_entry(g, [&](const vertex_ref& entry, graph_distance length) {
        dijkstra_search(g, entry, found);
        best.offer(g, found, entry, length);
    });
    if (!entries) {
        return no_entry{};
    }
    if (best.kept) {
        return *std::move(best.kept);
    }
    // No walk was kept at this point, so the set of exits tells a graph without exits from one
    // whose exits no entry reaches.
    if (g.graph.edges.exits.empty()) {
        return no_exit{};
    }
    return no_path_from_entry_to_exit{};
}

longest_path_result find_longest_path(const search_graph& g)
{
    const ref_index_map index;
    std::vector<boost::default_color_type> colors(g.size(), boost::white_color);
    const auto color = boost::make_iterator_property_map(colors.begin(), index);
    // The sort serves only to detect a cycle, and its order is dropped. It covers the whole graph,
    // so a cycle that no entry reaches also gives graph_has_cycles, even if there are no entries.
    try {
        std::vector<vertex_ref> order;
        order.reserve(g.size());
        const search_view<true> view{&g};
        boost::topological_sort(view, std::back_inserter(order),
                                boost::color_map(color).vertex_index_map(index));
    } catch (const boost::not_a_dag&) {
        return graph_has_cycles{};
    }

    search_arrays found;
    best_walk best;
    const bool entries = for_each_entry(g, [&](const vertex_ref& entry, graph_distance length) {
        found.reset(g.size());
        // dag_shortest_paths does not clear the colours itself. Left from the sort or from the
        // previous entry, they would mark the successors as visited and cut the search short.
        std::fill(colors.begin(), colors.end(), boost::white_color);
        boost::dag_shortest_paths(search_view<true>{&g}, entry, found.distance_map(),
                                  target_duration_map<true>{&g}, color, found.predecessor_map(),
                                  boost::default_dijkstra_visitor(), std::less<graph_distance>(),
                                  closed_plus(), infinity, zero);
        // The offset is negated like the weights. An entry of 4 followed by sections of 3 and 5
        // has distance -8 and is offered as -12, which the return below turns back into 12.
        best.offer(g, found, entry, -length);
    });
    if (!entries) {
        return no_entry{};
    }
    // Entries that reach no exit give a default path here, where the shortest search returns a
    // reason instead.
    if (!best.kept) {
        return section_graph_path{};
    }
    return section_graph_path{best.kept->next, -best.kept->distance};
}

} // namespace detail

dijkstra_result run_dijkstra(const section_graph& graph, const section_id& source)
{
    const detail::search_graph g(graph);
    detail::search_arrays found;
    detail::dijkstra_search(g, g.at(source), found);
    dijkstra_result result{source, {}, {}};
    // Every section gets an entry, also those not reached: their distance is infinity and their
    // predecessor is the section itself, as Boost sets it at the start.
    for (const auto& v : g.table_order) {
        result.distances = result.distances.set(v.id, found.distance[v.index]);
        result.predecessors = result.predecessors.set(v.id, found.predecessor[v.index].id);
    }
    return result;
}

// Does on the maps of a dijkstra_result what nearest_exit and walk_to do on the arrays. The
// distances leave out the source's duration, so the caller passes it as the offset to get the
// length of the whole walk.
section_graph_path find_shortest_path(const section_graph& graph, const dijkstra_result& result,
                                      graph_distance offset)
{
    const section_id* exit = nullptr;
    graph_distance best = detail::infinity;
    for (const auto& [id, distance] : result.distances) {
        if (distance < best && graph.edges.exits.count(id)) {
            best = distance;
            exit = &id;
        }
    }
    // Without a reachable exit the path is empty and the offset is not applied.
    if (!exit) {
        return {};
    }
    section_graph_path path{{}, best + offset};
    path.next = path.next.set(*exit, *exit);
    section_id current = *exit;
    // path.next holds each section already passed, so it also serves to detect a chain that runs
    // in a circle. If the source is the exit, the loop does not run.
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
    return detail::find_shortest_path(detail::search_graph(graph));
}

longest_path_result find_longest_path(const section_graph& graph)
{
    return detail::find_longest_path(detail::search_graph(graph));
}

// Gives each component the position of its first section in the order. If A and C are in component
// 1 and B in component 0, the order A, B, C gives 0 for component 1 and 1 for component 0. A
// component with no section in the order gets no entry.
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
        // Ids without a component are counted too, so the values are positions in the full order.
        ++i;
    }
    return first;
}

} // namespace osr::model
