// One call of the force-directed layout at V = 50 and 200 sections (one
// connected component, about 2V transitions, default parameters) beside
// Boost's Fruchterman-Reingold layout on an adjacency list over the same
// edges, for the same number of passes, every pair of vertices repelling
// (as ours do within a component), from the same start.

#include "osr/model/graph/force_layout.hpp"

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/fruchterman_reingold.hpp>
#include <boost/graph/topology.hpp>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace osr;
using namespace osr::model;

struct test_graph
{
    section_graph graph;
    std::vector<std::pair<std::size_t, std::size_t>> edges; // by vertex number
};

test_graph make_test_graph(std::size_t v)
{
    std::mt19937_64 rng(v);
    persist::table<section> sections;
    std::vector<section_id> ids;
    for (std::size_t i = 0; i < v; ++i) {
        section s;
        s.id = {rng() | 1, rng()};
        sections = sections.insert(s);
        ids.push_back(s.id);
    }
    form f;
    // A chain keeps the graph connected; random transitions make about 2V.
    for (std::size_t i = 0; i + 1 < v; ++i) {
        f.transition_probabilities = f.transition_probabilities.set({ids[i], ids[i + 1]}, 1.0f);
    }
    std::uniform_int_distribution<std::size_t> pick(0, v - 1);
    while (f.transition_probabilities.size() < 2 * v) {
        const std::size_t a = pick(rng);
        const std::size_t b = pick(rng);
        if (a != b) {
            f.transition_probabilities = f.transition_probabilities.set({ids[a], ids[b]}, 1.0f);
        }
    }
    test_graph t{make_graph(sections, 120.0, f), {}};
    for (const auto& [from, targets] : t.graph.edges.successors) {
        for (const auto& to : targets) {
            t.edges.emplace_back(t.graph.sections.at(from).index, t.graph.sections.at(to).index);
        }
    }
    return t;
}

force_layout_args args_of(const section_graph& g)
{
    const auto info = compute_graph_info(g);
    return {g, {}, info, {}, {}};
}

std::vector<point_t> start_positions(std::size_t v)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coordinate(100.0, 900.0);
    std::vector<point_t> p(v);
    for (auto& q : p) {
        q = {coordinate(rng), coordinate(rng)};
    }
    return p;
}

// The passes of one call that cools all the way down: one per temperature
// step and the last one at 0, which only computes forces.
int passes_of(const force_layout_params& p)
{
    const double step =
        p.temperature / static_cast<double>(static_cast<std::uint64_t>(p.iterations));
    int passes = 1;
    for (double t = p.temperature; t != 0.0; t = std::max(0.0, t - step)) {
        ++passes;
    }
    return passes;
}

void force_layout_iterate_bench(benchmark::State& state)
{
    const auto v = static_cast<std::size_t>(state.range(0));
    const auto t = make_test_graph(v);
    const auto args = args_of(t.graph);
    const force_layout_state start{start_positions(v), false};
    bool done = false;
    for (auto _ : state) {
        const auto end = force_layout_iterate(start, args);
        done = end.done;
        benchmark::DoNotOptimize(end.positions.data());
    }
    if (done) {
        state.SkipWithError("the call ended early: the passes differ from the baseline's");
    }
    state.counters["passes"] = passes_of(args.params);
    state.counters["edges"] = static_cast<double>(t.edges.size());
}
BENCHMARK(force_layout_iterate_bench)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

// Hot for the first passes, then off: the same number of passes as ours.
struct fixed_passes
{
    int left;
    double operator()() { return --left > 0 ? 1.0 : 0.0; }
};

void boost_fruchterman_reingold_bench(benchmark::State& state)
{
    using graph_t = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS>;
    using topology_t = boost::rectangle_topology<>;
    const auto v = static_cast<std::size_t>(state.range(0));
    const auto t = make_test_graph(v);
    graph_t g(v);
    for (const auto& [a, b] : t.edges) {
        boost::add_edge(a, b, g);
    }
    const topology_t topology(0.0, 0.0, 1000.0, 1000.0);
    const auto start = start_positions(v);
    const int passes = passes_of(force_layout_params{});
    std::vector<topology_t::point_type> positions(v);
    std::vector<topology_t::point_difference_type> displacements(v);
    for (auto _ : state) {
        for (std::size_t i = 0; i < v; ++i) {
            positions[i][0] = start[i].x;
            positions[i][1] = start[i].y;
        }
        boost::fruchterman_reingold_force_directed_layout(
            g, positions.data(), topology,
            boost::cooling(fixed_passes{passes})
                .force_pairs(boost::all_force_pairs())
                .displacement_map(displacements.data()));
        benchmark::DoNotOptimize(positions.data());
    }
    state.counters["passes"] = passes;
    state.counters["edges"] = static_cast<double>(t.edges.size());
}
BENCHMARK(boost_fruchterman_reingold_bench)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace
