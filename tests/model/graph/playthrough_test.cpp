#include "osr/model/graph/playthrough.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

namespace osr::model {
namespace {

using namespace testing;

constexpr auto unreachable = graph_distance::unreachable();

// The walk as numbers, from the first section on.
std::vector<std::uint64_t> walk(const section_graph_path& path)
{
    if (path.next.empty()) {
        return {};
    }
    // The first section is the one no other maps to.
    section_set targets;
    for (const auto& [from, to] : path.next) {
        if (from != to) {
            targets = targets.insert(to);
        }
    }
    section_id current;
    for (const auto& [from, to] : path.next) {
        if (!targets.count(from)) {
            current = from;
        }
    }
    std::vector<std::uint64_t> out{current.w0};
    while (path.next.at(current) != current) {
        current = path.next.at(current);
        out.push_back(current.w0);
    }
    return out;
}

template <class Result> section_graph_path path_of(const Result& r)
{
    const auto* p = std::get_if<section_graph_path>(&r);
    if (!p) {
        throw std::logic_error("no path");
    }
    return *p;
}

using u64s = std::vector<std::uint64_t>;

TEST(playthrough, chain_shortest_and_longest)
{
    // A -> B -> C of 1000, 2000 and 500 ms, A the entry, C the exit.
    const auto chain = graph_of({1000, 2000, 500}, {{1, 1.0f}}, {{1, 2}, {2, 3}});
    const auto shortest = path_of(find_shortest_path(chain));
    EXPECT_EQ(walk(shortest), (u64s{1, 2, 3}));
    EXPECT_EQ(shortest.next.size(), 3u);
    EXPECT_EQ(shortest.next.at(sid(3)), sid(3));
    EXPECT_EQ(shortest.distance, graph_distance{3500});

    // With A -> C as well the shortest skips B and the longest keeps it.
    const auto both = graph_of({1000, 2000, 500}, {{1, 1.0f}}, {{1, 2}, {2, 3}, {1, 3}});
    const auto short_cut = path_of(find_shortest_path(both));
    EXPECT_EQ(walk(short_cut), (u64s{1, 3}));
    EXPECT_EQ(short_cut.distance, graph_distance{1500});
    const auto longest = path_of(find_longest_path(both));
    EXPECT_EQ(walk(longest), (u64s{1, 2, 3}));
    EXPECT_EQ(longest.distance, graph_distance{3500});
}

TEST(playthrough, why_there_is_none)
{
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // No usable entry: none, zero or less, not a number, not a vertex.
    for (const auto& starts :
         {std::map<std::uint64_t, float>{}, {{1, 0.0f}, {2, -1.0f}}, {{1, nanf}}, {{99, 1.0f}}}) {
        auto g = graph_of({1000, 1000}, {}, {{1, 2}});
        for (const auto& [n, p] : starts) {
            g.edges.start_probabilities = g.edges.start_probabilities.set(sid(n), p);
        }
        EXPECT_TRUE(std::holds_alternative<no_entry>(find_shortest_path(g)));
        EXPECT_TRUE(std::holds_alternative<no_entry>(find_longest_path(g)));
        g.edges.exits = {};
        EXPECT_TRUE(std::holds_alternative<no_entry>(find_shortest_path(g)));
    }
    EXPECT_TRUE(std::holds_alternative<no_entry>(find_shortest_path(section_graph{})));
    EXPECT_TRUE(std::holds_alternative<no_entry>(find_longest_path(section_graph{})));

    // A cycle 1 <-> 2 has no exit.
    const auto cycle = graph_of({1000, 1000}, {{1, 1.0f}}, {{1, 2}, {2, 1}});
    EXPECT_TRUE(cycle.edges.exits.empty());
    EXPECT_TRUE(std::holds_alternative<no_exit>(find_shortest_path(cycle)));

    // Exit 3 exists but nothing leads there from entry 1.
    const auto apart = graph_of({1000, 1000, 1000}, {{1, 1.0f}}, {{1, 2}, {2, 1}});
    EXPECT_TRUE(std::holds_alternative<no_path_from_entry_to_exit>(find_shortest_path(apart)));
    // The longest walk of an acyclic graph without a reachable exit is empty.
    auto dag = graph_of({1000, 1000, 1000}, {{1, 1.0f}}, {{1, 2}});
    dag.edges.exits = dag.edges.exits.erase(sid(2));
    EXPECT_EQ(path_of(find_longest_path(dag)), section_graph_path{});
}

TEST(playthrough, entry_that_is_an_exit)
{
    const auto g = graph_of({700, 1000}, {{1, 1.0f}}, {{1, 2}, {1, 0}});
    const auto shortest = path_of(find_shortest_path(g));
    EXPECT_EQ(walk(shortest), (u64s{1}));
    EXPECT_EQ(shortest.distance, graph_distance{700});
    const auto longest = path_of(find_longest_path(g));
    EXPECT_EQ(walk(longest), (u64s{1, 2}));
    EXPECT_EQ(longest.distance, graph_distance{1700});
    // Alone it is the longest too.
    const auto alone = graph_of({700}, {{1, 1.0f}}, {});
    EXPECT_EQ(path_of(find_longest_path(alone)), (section_graph_path{{{sid(1), sid(1)}}, {700}}));
}

TEST(playthrough, cycles_anywhere)
{
    // The cycle 3 <-> 4 is out of reach of entry 1, and is found all the same.
    const auto far = graph_of({1000, 1000, 1000, 1000}, {{1, 1.0f}}, {{1, 2}, {3, 4}, {4, 3}});
    EXPECT_TRUE(std::holds_alternative<graph_has_cycles>(find_longest_path(far)));
    const auto no_entries = graph_of({1000}, {}, {{1, 1}});
    EXPECT_TRUE(std::holds_alternative<graph_has_cycles>(find_longest_path(no_entries)));
}

TEST(playthrough, dijkstra_result_maps)
{
    const auto g = graph_of({1000, 2000, 500, 300}, {{1, 1.0f}}, {{1, 2}, {2, 3}, {1, 3}});
    const auto r = run_dijkstra(g, sid(1));
    EXPECT_EQ(r.source, sid(1));
    EXPECT_EQ(r.distances.size(), 4u);
    EXPECT_EQ(r.distances.at(sid(1)), graph_distance{0});
    EXPECT_EQ(r.distances.at(sid(2)), graph_distance{2000});
    EXPECT_EQ(r.distances.at(sid(3)), graph_distance{500});
    EXPECT_EQ(r.distances.at(sid(4)), unreachable);
    EXPECT_EQ(r.predecessors.at(sid(1)), sid(1));
    EXPECT_EQ(r.predecessors.at(sid(2)), sid(1));
    EXPECT_EQ(r.predecessors.at(sid(3)), sid(1));
    EXPECT_EQ(r.predecessors.at(sid(4)), sid(4));
    // The result maps iterate in the vertex table's order.
    std::vector<section_id> table;
    for (const auto& v : g.sections) {
        table.push_back(v.id);
    }
    std::vector<section_id> distances;
    for (const auto& [id, d] : r.distances) {
        distances.push_back(id);
    }
    EXPECT_EQ(distances, table);

    EXPECT_THROW(run_dijkstra(g, sid(99)), std::out_of_range);

    // Nearest exit of a finished search, with the offset added; none reached
    // gives the empty path whatever the offset.
    const auto p = find_shortest_path(g, r, graph_distance{1000});
    EXPECT_EQ(walk(p), (u64s{1, 3}));
    EXPECT_EQ(p.distance, graph_distance{1500});
    auto no_exits = g;
    no_exits.edges.exits = ids({4});
    EXPECT_EQ(find_shortest_path(no_exits, r, graph_distance{1000}), section_graph_path{});
}

TEST(playthrough, predecessor_chain_that_never_reaches_the_source_is_an_error)
{
    const auto g = graph_of({1000, 1000, 1000}, {{1, 1.0f}}, {{1, 2}, {2, 3}});
    auto r = run_dijkstra(g, sid(1));
    r.predecessors = r.predecessors.set(sid(2), sid(3)); // 3 <- 2 <- 3 ...
    EXPECT_THROW(find_shortest_path(g, r, {}), std::invalid_argument);
}

// Two exits at the same distance: the one met first in the distance map.
TEST(playthrough, equal_exits_follow_the_distance_map)
{
    const auto g = graph_of({1000, 500, 500}, {{1, 1.0f}}, {{1, 2}, {1, 3}});
    const auto r = run_dijkstra(g, sid(1));
    std::uint64_t first = 0;
    for (const auto& [id, d] : r.distances) {
        if (first == 0 && (id == sid(2) || id == sid(3))) {
            first = id.w0;
        }
    }
    EXPECT_EQ(walk(path_of(find_shortest_path(g))), (u64s{1, first}));
    EXPECT_EQ(walk(path_of(find_longest_path(g))), (u64s{1, first}));
}

// Two entries with equally short (and long) walks: the one met first in the
// start probabilities.
TEST(playthrough, equal_entries_follow_the_start_probabilities)
{
    const auto g = graph_of({1000, 1000, 500}, {{1, 1.0f}, {2, 1.0f}}, {{1, 3}, {2, 3}});
    const std::uint64_t first = g.edges.start_probabilities.begin()->first.w0;
    const auto shortest = path_of(find_shortest_path(g));
    EXPECT_EQ(walk(shortest), (u64s{first, 3}));
    EXPECT_EQ(shortest.distance, graph_distance{1500});
    EXPECT_EQ(walk(path_of(find_longest_path(g))), (u64s{first, 3}));
}

// Zero-length sections cost nothing; of equal walks the first relaxation
// keeps its predecessor.
TEST(playthrough, zero_durations_keep_the_first_relaxation)
{
    // 1 -> 2 -> 4 and 1 -> 3 -> 4, 2 and 3 of length 0.
    const auto g = graph_of({1000, 0, 0, 500}, {{1, 1.0f}}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}});
    const auto r = run_dijkstra(g, sid(1));
    EXPECT_EQ(r.distances.at(sid(4)), graph_distance{500});
    // The first of 2 and 3 that out_edges of 1 yields is examined first and
    // relaxes 4 first.
    const std::uint64_t first = g.edges.successors.at(sid(1)).begin()->w0;
    EXPECT_EQ(r.predecessors.at(sid(4)).w0, first);
    EXPECT_EQ(walk(path_of(find_shortest_path(g))), (u64s{1, first, 4}));
    EXPECT_EQ(path_of(find_shortest_path(g)).distance, graph_distance{1500});
}

TEST(playthrough, negative_durations)
{
    // Reached through a transition: the search refuses it.
    const auto g = graph_of({1000, -500, 1000}, {{1, 1.0f}}, {{1, 2}, {2, 3}});
    try {
        find_shortest_path(g);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The graph may not contain an edge with negative weight.");
    }
    // An entry nothing leads to, or a section no search reaches, is fine.
    const auto entry = graph_of({-500, 1000, -7}, {{1, 1.0f}}, {{1, 2}});
    EXPECT_EQ(path_of(find_shortest_path(entry)).distance, graph_distance{500});
    // The longest walk checks no signs.
    EXPECT_EQ(path_of(find_longest_path(g)).distance, graph_distance{1500});
}

TEST(playthrough, distances_saturate_instead_of_overflowing)
{
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    EXPECT_EQ(graph_distance{big} + graph_distance{big}, unreachable);
    EXPECT_EQ(-graph_distance{big} + -graph_distance{big}, -unreachable);
    EXPECT_EQ(-graph_distance{std::numeric_limits<std::int64_t>::min()}, unreachable);
    EXPECT_EQ(graph_distance{5} + graph_distance{-7}, graph_distance{-2});

    // A walk whose sum passes 2^63 - 1 leaves its last section unreachable.
    const auto g = graph_of({1000, big, big}, {{1, 1.0f}}, {{1, 2}, {2, 3}});
    const auto r = run_dijkstra(g, sid(1));
    EXPECT_EQ(r.distances.at(sid(2)), graph_distance{big});
    EXPECT_EQ(r.distances.at(sid(3)), unreachable);
    EXPECT_EQ(r.predecessors.at(sid(3)), sid(3));
    EXPECT_TRUE(std::holds_alternative<no_path_from_entry_to_exit>(find_shortest_path(g)));
    // The entry's own length added to the walk saturates as well.
    const auto h = graph_of({big, big}, {{1, 1.0f}}, {{1, 2}});
    EXPECT_EQ(path_of(find_shortest_path(h)).distance, unreachable);
    EXPECT_EQ(path_of(find_longest_path(h)).distance, unreachable);
}

// Graphs built by hand rather than by make_graph.
TEST(playthrough, graphs_that_break_the_invariants)
{
    // An edge to a section that is not a vertex: the search's lookup fails.
    auto g = graph_of({1000, 1000}, {{1, 1.0f}}, {{1, 2}});
    g.edges.successors = g.edges.successors.set(sid(2), ids({9}));
    EXPECT_THROW(run_dijkstra(g, sid(1)), std::out_of_range);
    EXPECT_THROW(find_shortest_path(g), std::out_of_range);
    // Vertex numbers that are not 0 to n - 1 would address the searches'
    // arrays out of bounds.
    auto twice = graph_of({1000, 1000}, {{1, 1.0f}}, {{1, 2}});
    twice.sections = twice.sections.insert({sid(2), 1000, 0}).insert({sid(1), 1000, 0});
    EXPECT_THROW(find_shortest_path(twice), std::invalid_argument);
    auto beyond = graph_of({1000}, {{1, 1.0f}}, {});
    beyond.sections = beyond.sections.insert({sid(1), 1000, 5});
    EXPECT_THROW(find_longest_path(beyond), std::invalid_argument);
}

TEST(playthrough, min_section_order_index)
{
    components_info info{3, {{sid(1), 0}, {sid(2), 1}, {sid(3), 1}, {sid(4), 2}}};
    const persist::flex_vector<section_id> order{sid(3), sid(9), sid(1), sid(2), sid(3)};
    const auto first = get_min_section_order_index(order, info);
    EXPECT_EQ(first, (persist::map<std::size_t, std::size_t>{{1, 0}, {0, 2}}));
    EXPECT_TRUE(get_min_section_order_index({}, info).empty());
}

} // namespace
} // namespace osr::model
