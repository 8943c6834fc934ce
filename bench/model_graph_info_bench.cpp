// Graph statistics of a form with V sections and about 5V transitions,
// beside the same Boost searches on an adjacency list with vector property
// maps: one Dijkstra search and one DAG search per entry, the cycle check,
// connected and strong components. A tenth of the sections are entries and
// a tenth end the form. "dag" forms only lead forward, so every search runs;
// "cyclic" forms stop the longest walk at the cycle check.

#include "osr/model/graph/graph_info.hpp"

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>
#include <boost/graph/dag_shortest_paths.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <boost/graph/exception.hpp>
#include <boost/graph/strong_components.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/property_map/function_property_map.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

// Builds random forms of a given size, with or without cycles, and times compute_graph_info on
// them beside a set of Boost searches. A benchmark argument is an index into the table of shapes;
// make_form turns the shape into sections and transitions, and make_graph turns those into the
// section graph. The Boost side copies that graph into adjacency lists first. All of this happens
// before the timed loop, and both sides see the same graph for a shape because the random seed
// depends on the shape alone.
struct form_shape
{
    std::size_t sections;
    bool acyclic;
};

struct test_form
{
    persist::table<section> sections;
    form f;
    // Position here is the order of creation, which make_form uses as the forward direction of
    // acyclic forms.
    std::vector<section_id> ids;
    std::vector<std::int64_t> durations; // ms, by position in ids
    std::vector<std::pair<std::size_t, std::size_t>> arcs;
    std::vector<std::size_t> entries;
};

test_form make_form(form_shape shape)
{
    // A distinct seed for each shape: 10 sections give 21 when acyclic and 20 when cyclic.
    std::mt19937_64 rng(shape.sections * 2 + shape.acyclic);
    test_form t;
    const std::size_t v = shape.sections;
    for (std::size_t i = 0; i < v; ++i) {
        section s;
        // Setting the lowest bit keeps the first number of the id from being zero.
        s.id = {rng() | 1, rng()};
        // Whole durations from 4 to 32.
        s.duration = static_cast<double>(4 + rng() % 29);
        t.sections = t.sections.insert(s);
        t.ids.push_back(s.id);
    }
    std::uniform_int_distribution<std::size_t> pick(0, v - 1);
    // About 5V; a forward-only form of 10 sections has room for 45.
    const std::size_t wanted = std::min(5 * v, v * (v - 1) / 2 * 9 / 10);
    // Counts stored pairs rather than draws, as a pair drawn twice is stored once. The cap makes
    // the loop end: 10 sections want min(50, 40) = 40, while 50 distinct forward pairs do not
    // exist. For 100 sections it is min(500, 4455) = 500.
    while (t.f.transition_probabilities.size() < wanted) {
        std::size_t a = pick(rng);
        std::size_t b = pick(rng);
        if (a == b) {
            continue;
        }
        // Every transition then leads from a lower to a higher position, which rules out cycles.
        if (shape.acyclic && a > b) {
            std::swap(a, b);
        }
        t.f.transition_probabilities = t.f.transition_probabilities.set({t.ids[a], t.ids[b]}, 0.5f);
    }
    // Entries come from the lower half of the positions and ends from the upper half: with 10
    // sections, 0 to 4 and 5 to 9. Draws may repeat, so v / 10 is an upper limit for larger forms.
    // A transition to the empty section_id ends the form; these come on top of the wanted count.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, v / 10); ++i) {
        t.f.start_probabilities = t.f.start_probabilities.set(t.ids[pick(rng) / 2], 1.0f);
        t.f.transition_probabilities =
            t.f.transition_probabilities.set({t.ids[v - 1 - pick(rng) / 2], section_id{}}, 0.5f);
    }
    return t;
}

// The same graph as the section graph, by vertex number.
struct boost_form
{
    using directed =
        boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                              boost::property<boost::edge_weight_t, std::int64_t>>;
    using undirected = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS>;
    directed g;
    undirected u;
    std::vector<std::size_t> entries;
    std::vector<char> exits;
};

// Vertex numbers are the graph's own section indices, so results can be matched to exits by
// position. An arc weighs the duration of the section it leads to, so a path's length leaves out
// the section it starts from. The undirected copy holds the same arcs without weights, for the
// connected components.
boost_form boost_form_of(const section_graph& graph)
{
    const std::size_t n = graph.sections.size();
    boost_form b{boost_form::directed(n), boost_form::undirected(n), {}, std::vector<char>(n, 0)};
    for (const auto& [from, targets] : graph.edges.successors) {
        const std::size_t a = graph.sections.at(from).index;
        for (const auto& to : targets) {
            const auto& t = graph.sections.at(to);
            boost::add_edge(a, t.index, t.duration_ms, b.g);
            boost::add_edge(a, t.index, b.u);
        }
    }
    for (const auto& e : graph.edges.exits) {
        b.exits[graph.sections.at(e).index] = 1;
    }
    for (const auto& [id, p] : graph.edges.start_probabilities) {
        // Entries with no probability, or whose section is not in the graph, get no search.
        if (p > 0.0f && graph.sections.find(id)) {
            b.entries.push_back(graph.sections.at(id).index);
        }
    }
    return b;
}

// Benchmark arguments are plain integers, so shape_args passes positions in this table and the
// benchmarks look the shape up again.
const form_shape shapes[] = {{10, true},  {100, true},  {1000, true},
                             {10, false}, {100, false}, {1000, false}};

void shape_args(benchmark::internal::Benchmark* b)
{
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        b->Arg(static_cast<std::int64_t>(i));
    }
}

void label(benchmark::State& state, const form_shape& shape, const section_graph& g)
{
    // Counted from the finished graph, so the label shows its actual number of successor arcs, not
    // the number make_form aimed for.
    std::size_t edges = 0;
    for (const auto& [id, set] : g.edges.successors) {
        edges += set.size();
    }
    state.SetLabel(std::string(shape.acyclic ? "dag" : "cyclic") +
                   " V=" + std::to_string(shape.sections) + " E=" + std::to_string(edges));
}

void compute_graph_info_bench(benchmark::State& state)
{
    const form_shape shape = shapes[state.range(0)];
    const auto t = make_form(shape);
    const auto graph = make_graph(t.sections, 120.0, t.f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(compute_graph_info(graph));
    }
    label(state, shape, graph);
}
BENCHMARK(compute_graph_info_bench)->Apply(shape_args)->Unit(benchmark::kMicrosecond);

void boost_searches_bench(benchmark::State& state)
{
    const form_shape shape = shapes[state.range(0)];
    const auto t = make_form(shape);
    const auto graph = make_graph(t.sections, 120.0, t.f);
    const auto b = boost_form_of(graph);
    const std::size_t n = boost::num_vertices(b.g);
    constexpr auto inf = std::numeric_limits<std::int64_t>::max();
    // Allocated once and overwritten by each search, so the loop does not pay for these buffers.
    std::vector<std::int64_t> distance(n);
    std::vector<std::size_t> predecessor(n);
    std::vector<boost::default_color_type> color(n);
    std::vector<std::size_t> component(n);
    std::vector<std::size_t> order;
    const auto weight = boost::get(boost::edge_weight, b.g);
    // Negated weights turn the longest path into a shortest one: arcs of 8000 and 4000 ms add up
    // to -12000. The DAG search can take them because it relaxes vertices in topological order;
    // Dijkstra needs weights that are not negative, so it uses the stored ones.
    const auto negated = boost::make_function_property_map<boost_form::directed::edge_descriptor>(
        [&](const boost_form::directed::edge_descriptor& e) { return -weight[e]; });
    for (auto _ : state) {
        std::int64_t best = inf;
        for (const std::size_t s : b.entries) {
            boost::dijkstra_shortest_paths(
                b.g, s, boost::predecessor_map(predecessor.data()).distance_map(distance.data()));
            for (std::size_t v = 0; v < n; ++v) {
                // Vertices that cannot be reached keep the maximum value as their distance, so
                // they never pass this comparison.
                if (b.exits[v] && distance[v] < best) {
                    best = distance[v];
                }
            }
        }
        bool acyclic = true;
        // The sort serves as the cycle check: Boost throws not_a_dag when it meets a back edge.
        // `order` is cleared first because the inserter appends, and a throw can leave it partly
        // filled.
        try {
            order.clear();
            boost::topological_sort(b.g, std::back_inserter(order), boost::color_map(color.data()));
        } catch (const boost::not_a_dag&) {
            acyclic = false;
        }
        if (acyclic) {
            for (const std::size_t s : b.entries) {
                // dag_shortest_paths does not reset a colour map passed to it, and the topological
                // sort or the previous entry leaves visited vertices black. Without the fill, the
                // search would take them as done and get no further than the direct successors of
                // `s`.
                std::fill(color.begin(), color.end(), boost::white_color);
                boost::dag_shortest_paths(b.g, s,
                                          boost::weight_map(negated)
                                              .distance_map(distance.data())
                                              .predecessor_map(predecessor.data())
                                              .color_map(color.data()));
                for (std::size_t v = 0; v < n; ++v) {
                    if (b.exits[v] && distance[v] < best) {
                        best = distance[v];
                    }
                }
            }
        }
        benchmark::DoNotOptimize(best);
        // Both component searches write to the same buffer; only the returned counts are kept.
        benchmark::DoNotOptimize(boost::connected_components(b.u, component.data()));
        benchmark::DoNotOptimize(boost::strong_components(b.g, component.data()));
    }
    label(state, shape, graph);
}
BENCHMARK(boost_searches_bench)->Apply(shape_args)->Unit(benchmark::kMicrosecond);

} // namespace
