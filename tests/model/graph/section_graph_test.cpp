/*
 * Builds sections and forms, turns them into graphs and checks the vertices, the edges and the
 * view that Boost algorithms walk. The first tests call make_graph_sections alone, for the
 * durations and the vertex numbers. The next ones pass a table and a form through make_graph and
 * flatten the resulting sets to plain numbers, so that a row of expectations can be written by
 * hand. The last ones use the free functions vertices, out_edges, out_degree and get on the
 * directed graph and on its undirected view, and end with a Boost sort.
 */
#include "osr/model/graph/section_graph.hpp"
#include "osr/model/graph/section_graph_traits.hpp"

#include "builders.hpp"

#include <boost/graph/topological_sort.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using namespace testing;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The two ends of the 64-bit range are the values a duration saturates to.
constexpr auto max_ms = std::numeric_limits<std::int64_t>::max();
constexpr auto min_ms = std::numeric_limits<std::int64_t>::min();

struct duration_case
{
    double beats;
    // When empty, the section has no tempo of its own and default_bpm decides.
    std::optional<double> own_bpm;
    double default_bpm;
    std::int64_t expected;
};

TEST(section_graph, duration_ms_follows_the_double_steps)
{
    // The result is cut towards zero, not rounded: 16 beats at 130 give 16 / 130 * 60000 = 7384.6,
    // expected as 7384, and -3 beats mirror 3 with -1799. The order of the floating-point steps
    // matters too, since 3 beats at 100 would be exactly 1800 on paper.
    const duration_case cases[] = {
        {3, {}, 100, 1799}, // the product falls just below 1800
        {0.75, {}, 100, 449},
        {16, {}, 120, 8000},
        {16, 130.0, 60, 7384},
        {1, 7.0, 120, 8571},
        {4, 60.0, 200, 4000}, // its own tempo wins
        {-3, {}, 100, -1799},
        // Quotients the 64 bits cannot hold saturate; one that is not a
        // number is 0.
        {4, {}, 0, max_ms},
        {-4, 0.0, 120, min_ms},
        {0, {}, 0, 0},
        {inf, {}, 120, max_ms},
        {-inf, {}, 120, min_ms},
        {nan, {}, 120, 0},
        {4, nan, 120, 0},
        {1e300, {}, 1e-10, max_ms},
        {-1e300, {}, 1e-10, min_ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.beats << " beats at " << (c.own_bpm ? *c.own_bpm : c.default_bpm));
        // The section's own tempo travels inside the section while the default is an argument, so
        // one call covers both sources.
        const auto vertices = make_graph_sections(
            make_sections({make_section(1, c.beats, c.own_bpm)}), c.default_bpm);
        ASSERT_EQ(vertices.size(), 1u);
        EXPECT_EQ(vertices.at(sid(1)).duration_ms, c.expected);
    }
}

TEST(section_graph, vertex_numbers_are_dense_in_table_order)
{
    persist::table<section> sections;
    // Multiplying by 977 leaves wide gaps between the ids, so a number derived from the id instead
    // of the position in the table would show up.
    for (std::uint64_t n = 1; n <= 100; ++n) {
        sections = sections.insert(make_section(n * 977, 4));
    }
    const auto vertices = make_graph_sections(sections, 120);
    std::vector<std::size_t> seen;
    // Both tables are walked in step, which demands that the vertex table iterates in the same
    // order as the section table it was made from.
    auto s = sections.begin();
    for (const auto& v : vertices) {
        EXPECT_EQ(v.id, s->id);
        seen.push_back(v.index);
        ++s;
    }
    std::vector<std::size_t> expected(100);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(seen, expected);
}

using adjacency_numbers = std::map<std::uint64_t, std::set<std::uint64_t>>;

struct edges_case
{
    std::string name;
    std::vector<std::uint64_t> sections;
    std::vector<arc> arcs;
    // Sections without an outgoing edge have no key here; they are not listed with an empty set.
    adjacency_numbers successors;
    adjacency_numbers neighbours;
    std::set<std::uint64_t> exits;
};

// Flattens an adjacency to numbers. An empty set would add nothing to the result and so go
// unnoticed in the comparison, which is why it is checked for on its own.
adjacency_numbers numbers_of(const section_adjacency& adjacency)
{
    adjacency_numbers numbers;
    for (const auto& [id, set] : adjacency) {
        EXPECT_FALSE(set.empty());
        for (const auto& t : set) {
            numbers[id.w0].insert(t.w0);
        }
    }
    return numbers;
}

TEST(section_graph, edges_from_the_form)
{
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // An arc counts when both ends fit and its probability is not zero or less; one that is not a
    // number still counts. A section is an exit when it has a usable arc to the end, written 0, or
    // no usable arc to a section. In "end and a section", 1 is an exit through its arc to 0 and 2
    // because nothing follows it. An arc to itself is a successor, so "to itself" has no exit.
    const edges_case cases[] = {
        {"empty table", {}, {{1, 2}}, {}, {}, {}},
        {"no transitions", {1, 2, 3}, {}, {}, {}, {1, 2, 3}},
        {"to itself", {1}, {{1, 1}}, {{1, {1}}}, {{1, {1}}}, {}},
        {"to itself and the end", {1}, {{1, 1}, {1, 0}}, {{1, {1}}}, {{1, {1}}}, {1}},
        {"only zero or missing targets",
         {1, 2},
         {{1, 2, 0.0f}, {1, 99}, {1, 2, -1.0f}},
         {},
         {},
         {1, 2}},
        {"end and a section", {1, 2}, {{1, 0}, {1, 2}}, {{1, {2}}}, {{1, {2}}, {2, {1}}}, {1, 2}},
        {"from nil or a missing section",
         {1, 2},
         {{0, 2}, {0, 0}, {99, 1}, {99, 0}},
         {},
         {},
         {1, 2}},
        {"both ways", {1, 2}, {{1, 2}, {2, 1}}, {{1, {2}}, {2, {1}}}, {{1, {2}}, {2, {1}}}, {}},
        {"one way", {1, 2}, {{1, 2}}, {{1, {2}}}, {{1, {2}}, {2, {1}}}, {2}},
        {"a probability that is not a number",
         {1, 2},
         {{1, 2, nanf}},
         {{1, {2}}},
         {{1, {2}}, {2, {1}}},
         {2}},
        {"a zero probability to the end",
         {1, 2},
         {{1, 2}, {1, 0, 0.0f}},
         {{1, {2}}},
         {{1, {2}}, {2, {1}}},
         {2}},
        {"a star",
         {1, 2, 3, 4},
         {{1, 2}, {1, 3}, {4, 1}},
         {{1, {2, 3}}, {4, {1}}},
         {{1, {2, 3, 4}}, {2, {1}}, {3, {1}}, {4, {1}}},
         {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        persist::table<section> sections;
        for (const auto n : c.sections) {
            sections = sections.insert(make_section(n, 4));
        }
        // Section 77 is in no table and its probability is negative, yet the graph must carry the
        // start probabilities over unchanged.
        form f = make_form({{1, 0.5f}, {77, -1.0f}}, {});
        for (const auto& a : c.arcs) {
            // The number 0 becomes the nil id, which means the end when it is a target.
            const section_id from = a.from == 0 ? section_id{} : sid(a.from);
            const section_id to = a.to == 0 ? section_id{} : sid(a.to);
            f.transition_probabilities = f.transition_probabilities.set({from, to}, a.probability);
        }
        const auto g = make_graph(sections, 120, f);
        EXPECT_EQ(g.sections.size(), c.sections.size());
        EXPECT_EQ(numbers_of(g.edges.successors), c.successors);
        EXPECT_EQ(numbers_of(g.edges.neighbours), c.neighbours);
        std::set<std::uint64_t> exits;
        for (const auto& e : g.edges.exits) {
            exits.insert(e.w0);
        }
        EXPECT_EQ(exits, c.exits);
        EXPECT_EQ(g.edges.start_probabilities, f.start_probabilities);
    }
}

TEST(section_graph, default_graph_is_empty)
{
    const section_graph g;
    EXPECT_TRUE(g.sections.empty());
    EXPECT_TRUE(g.edges.successors.empty());
    EXPECT_TRUE(g.edges.neighbours.empty());
    EXPECT_TRUE(g.edges.exits.empty());
    EXPECT_TRUE(g.edges.start_probabilities.empty());
    // Building from nothing must equal the default graph, so callers can compare against either.
    EXPECT_EQ(make_graph({}, 120, {}), g);
    const auto [first, last] = vertices(g);
    EXPECT_EQ(first, last);
}

// Keeps the order of the range instead of sorting, so the caller can compare it with the iteration
// order of the stored set. Each edge must also name the section it was asked for as its source.
std::vector<std::uint64_t> targets(section_out_edge_range range, const section_id& from)
{
    std::vector<std::uint64_t> out;
    for (auto it = range.first; it != range.second; ++it) {
        EXPECT_EQ((*it).first, from);
        out.push_back((*it).second.w0);
    }
    return out;
}

TEST(section_graph, view_ranges)
{
    const auto g = graph_of({1000, 1000, 1000, 1000}, {}, {{1, 2}, {1, 3}, {3, 1}});
    // The undirected view answers from the neighbours, so section 2 lists 1 although the only arc
    // between them runs from 1 to 2.
    const section_graph_undirected u{g};

    std::vector<std::uint64_t> listed;
    for (auto [it, end] = vertices(g); it != end; ++it) {
        listed.push_back(it->w0);
    }
    std::vector<std::uint64_t> table;
    for (const auto& v : g.sections) {
        table.push_back(v.id.w0);
    }
    EXPECT_EQ(listed, table);
    EXPECT_EQ(num_vertices(g), 4u);
    EXPECT_EQ(num_vertices(u), 4u);

    std::vector<std::uint64_t> out_of_1;
    for (const auto& t : g.edges.successors.at(sid(1))) {
        out_of_1.push_back(t.w0);
    }
    EXPECT_EQ(targets(out_edges(sid(1), g), sid(1)), out_of_1);
    EXPECT_EQ(out_degree(sid(1), g), 2u);
    EXPECT_TRUE(targets(out_edges(sid(2), g), sid(2)).empty()); // a vertex without edges out
    EXPECT_TRUE(targets(out_edges(sid(4), g), sid(4)).empty());
    EXPECT_TRUE(targets(out_edges(sid(99), g), sid(99)).empty()); // not a vertex
    EXPECT_EQ(out_degree(sid(99), g), 0u);
    EXPECT_EQ(targets(out_edges(sid(2), u), sid(2)), (std::vector<std::uint64_t>{1}));
    // The arcs 1 to 3 and 3 to 1 merge into one neighbour, which leaves 1 with the two neighbours
    // 2 and 3.
    EXPECT_EQ(out_degree(sid(1), u), 2u);

    const section_edge e{sid(1), sid(3)};
    EXPECT_EQ(source(e, g), sid(1));
    EXPECT_EQ(target(e, g), sid(3));
    EXPECT_EQ(get(boost::vertex_index, g)[sid(3)], g.sections.at(sid(3)).index);
    // An unknown section throws here, whereas out_edges gives an empty range for it.
    EXPECT_THROW(get(boost::vertex_index, g)[sid(99)], std::out_of_range);
}

TEST(section_graph, boost_searches_run_on_the_view)
{
    // 1 -> 2 -> 3: a topological sort lists the sections in finishing order.
    const auto g = graph_of({1000, 1000, 1000}, {}, {{1, 2}, {2, 3}});
    std::vector<section_id> order;
    // Without an explicit colour map Boost numbers the vertices through vertex_index, so this call
    // depends on the index map as well as on the edges.
    boost::topological_sort(g, std::back_inserter(order));
    EXPECT_EQ(order, (std::vector<section_id>{sid(3), sid(2), sid(1)}));
}

} // namespace
} // namespace osr::model
