/*
 * Pins the force-directed layout to exact values where it can: the power approximation, the
 * conversion to a boost graph, single calls of the iteration and the trip between layouts and
 * states. Most cases build a graph with sections_graph, add statistics and component order with
 * args_for, and pass positions to force_layout_iterate. A state holds positions by vertex number
 * and a layout by section id, so tests that name sections go through index_of or a layout. A call
 * applies forces and then packs the components in a row, so even sections that no force moves may
 * change place.
 */
#include "osr/model/graph/force_layout.hpp"
#include "osr/model/graph/force_layout_graph.hpp"
#include "osr/model/graph/gursoy_atun_layout.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace osr::model {
namespace {

using namespace testing;

// Sections 1 to n of 4 beats at tempo 120, with no start probabilities. An arc gives just its two
// ends: its probability is replaced by 1, and 0 is not turned into the nil section as make_form
// does, so arcs here should join numbers from 1 to n.
section_graph sections_graph(std::uint64_t n, std::vector<arc> arcs = {})
{
    persist::table<section> sections;
    for (std::uint64_t i = 1; i <= n; ++i) {
        sections = sections.insert(make_section(i, 4));
    }
    form f;
    for (const auto& a : arcs) {
        f.transition_probabilities = f.transition_probabilities.set({sid(a.from), sid(a.to)}, 1.0f);
    }
    return make_graph(sections, 120, f);
}

// The component order comes from the table order of the sections, so the packed row runs as the
// components are first met in g. Tests that need another order build force_layout_args themselves.
force_layout_args args_for(const section_graph& g, force_layout_params params = {},
                           force_layout_weights weights = {})
{
    const auto info = compute_graph_info(g);
    persist::flex_vector<section_id> order;
    for (const auto& v : g.sections) {
        order = order.push_back(v.id);
    }
    return {g, params, info, get_min_section_order_index(order, info.components), weights};
}

// Comparing bits tells -0.0 from 0.0, which == on doubles cannot do; the pow case that expects
// 0x8000000000000000 is -0.0.
std::uint64_t bits(double d)
{
    return std::bit_cast<std::uint64_t>(d);
}

// Edges come in the order boost iterates them: passes_to_the_bit checks that order, while
// conversion sorts its copy first.
std::vector<std::tuple<std::size_t, std::size_t, float>> edge_list(const force_layout_graph& g)
{
    std::vector<std::tuple<std::size_t, std::size_t, float>> out;
    for (auto [it, end] = boost::edges(g.adjacency); it != end; ++it) {
        out.emplace_back(boost::source(*it, g.adjacency), boost::target(*it, g.adjacency),
                         g.adjacency[*it].weight);
    }
    return out;
}

TEST(force_layout, fast_pow_bits)
{
    struct pow_case
    {
        double b;
        double p;
        std::uint64_t expected;
    };
    // These are results of the approximation, not true powers: the low 32 bits are zero and the
    // high word carries the value. 4 ^ 0.5 gives about 1.97 instead of 2, and 2 ^ 10 about 1558
    // instead of 1024, so a more accurate formula would fail here.
    const pow_case cases[] = {
        {4.0, 0.5, 0x3fff893f00000000ull},
        {1000.0, 2.0, 0x412f6d8100000000ull},
        {70.71, 2.5, 0x40e595d900000000ull},
        {2.0, 10.0, 0x4098598900000000ull},
        // The 32-bit truncation saturates; an exponent that is not a
        // number gives 0; a negative base wraps in the 32-bit subtraction.
        {1e300, 1e10, 0x7fffffff00000000ull},
        {1e300, -1e10, 0x8000000000000000ull},
        {8.0, std::numeric_limits<double>::quiet_NaN(), 0},
        {-0.5, 1.0, 0x7fffffff00000000ull},
    };
    for (const auto& c : cases) {
        // The leading :: is needed because plain testing finds osr::model::testing from inside
        // this namespace.
        SCOPED_TRACE(::testing::Message() << c.b << " ^ " << c.p);
        EXPECT_EQ(bits(detail::fast_pow(c.b, c.p)), c.expected);
    }
    EXPECT_EQ(square_roots[0], 0.0);
    EXPECT_EQ(square_roots[999], std::sqrt(999.0));
}

TEST(force_layout, default_args)
{
    // Default args must hold a layout graph that can be dereferenced, and their topology has zero
    // extent although the default params say 1000 by 1000.
    const force_layout_args args;
    EXPECT_TRUE(args.layout_graph->vertex_table.empty());
    EXPECT_EQ(boost::num_vertices(args.layout_graph->adjacency), 0u);
    EXPECT_EQ(args.params, force_layout_params{});
    EXPECT_EQ(args.info, graph_info{});
    EXPECT_TRUE(args.component_order.empty());
    EXPECT_EQ(args.topology.extent()[0], 0.0);
    EXPECT_EQ(args.near_distance_squared, 0.0);
    const force_layout_params p;
    EXPECT_EQ(std::make_tuple(p.attraction, p.attraction_exponent, p.repulsion,
                              p.repulsion_exponent, p.width, p.height, p.iterations, p.temperature),
              std::make_tuple(1.0, 2.0, 1.0, 2.5, 1000.0, 1000.0, 20.0, 1.0));
}

TEST(force_layout, conversion)
{
    EXPECT_TRUE(args_for(section_graph{}).layout_graph->groups.empty());

    // 1 <-> 2 weighted differently each way, 2 -> 3 unweighted, 3 -> 3.
    const auto g = sections_graph(4, {{1, 2}, {2, 1}, {2, 3}, {3, 3}});
    // A pair joined both ways gets the larger weight on both edges: 0.25 and 0.75 give 0.75 twice.
    // A transition without an entry, such as 2 -> 3, weighs 0, and 3 -> 3 yields no edge.
    const force_layout_weights weights{{{sid(1), sid(2)}, 0.25f}, {{sid(2), sid(1)}, 0.75f}};
    const auto args = args_for(g, {}, weights);
    const auto& lg = *args.layout_graph;
    ASSERT_EQ(lg.vertex_table.size(), 4u);
    for (const auto& v : g.sections) {
        EXPECT_EQ(lg.index_of.at(v.id), v.index);
        EXPECT_EQ(lg.vertex_table[v.index].id, v.id);
        EXPECT_EQ(lg.vertex_table[v.index].component, args.info.components.components.at(v.id));
    }
    const auto n = [&](std::uint64_t s) { return lg.index_of.at(sid(s)); };
    EXPECT_EQ(lg.vertex_table[n(1)].in_degree, 1u);
    EXPECT_EQ(lg.vertex_table[n(2)].in_degree, 1u);
    EXPECT_EQ(lg.vertex_table[n(3)].in_degree, 1u); // not counting 3 -> 3
    EXPECT_EQ(lg.vertex_table[n(4)].in_degree, 0u);
    auto edges = edge_list(lg);
    // The ends are put in ascending order so that the comparison does not depend on which one
    // boost reports as the source. Sorting then removes the iteration order, and the edge between
    // 1 and 2 must still appear twice.
    for (auto& [a, b, w] : edges) {
        if (a > b) {
            std::swap(a, b);
        }
    }
    std::sort(edges.begin(), edges.end());
    std::vector<std::tuple<std::size_t, std::size_t, float>> expected{
        {std::min(n(1), n(2)), std::max(n(1), n(2)), 0.75f},
        {std::min(n(1), n(2)), std::max(n(1), n(2)), 0.75f},
        {std::min(n(2), n(3)), std::max(n(2), n(3)), 0.0f}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(edges, expected);

    // Every group holds exactly the vertices of one component.
    std::size_t members = 0;
    for (const auto& group : lg.groups) {
        ASSERT_FALSE(group.empty());
        for (const auto v : group) {
            EXPECT_EQ(lg.vertex_table[v].component, lg.vertex_table[group[0]].component);
            ++members;
        }
    }
    EXPECT_EQ(members, 4u);
    EXPECT_EQ(lg.groups.size(), 2u);

    EXPECT_NEAR(args.near_distance_squared, 0.02, 1e-15);
    EXPECT_EQ(args.topology.origin()[0], 0.0);
    EXPECT_EQ(args.topology.extent()[0], 1000.0);
    // A negative size puts the origin at that value and keeps the extent positive: width -300
    // spans -300 to 0.
    const auto flipped = args_for(g, {.width = -300, .height = -200});
    EXPECT_EQ(flipped.topology.origin()[0], -300.0);
    EXPECT_EQ(flipped.topology.origin()[1], -200.0);
    EXPECT_EQ(flipped.topology.extent()[0], 300.0);
    EXPECT_EQ(flipped.topology.extent()[1], 200.0);

    const auto three = args_for(sections_graph(3));
    EXPECT_EQ(three.layout_graph->groups.size(), 3u);
    for (const auto& group : three.layout_graph->groups) {
        EXPECT_EQ(group.size(), 1u);
    }
    // Copies share the converted graph.
    const auto copy = args;
    EXPECT_TRUE(copy.layout_graph.identical(args.layout_graph));

    EXPECT_THROW(args_for(g, {.width = std::numeric_limits<double>::infinity()}),
                 std::overflow_error);
}

TEST(force_layout, small_graphs_and_done_states)
{
    // The state has two positions for a graph of three sections, yet a done state returns
    // untouched, without being resized.
    const auto args = args_for(sections_graph(3, {{1, 2}}));
    const force_layout_state done{{{1, 2}, {3, 4}}, true};
    EXPECT_EQ(force_layout_iterate(done, args), done);
    const force_layout_state open{{{1, 2}, {3, 4}}, false};
    // With no section or a single one the held positions are dropped: the result is empty or the
    // origin, and done at once.
    EXPECT_EQ(force_layout_iterate(open, args_for(section_graph{})),
              (force_layout_state{{}, true}));
    EXPECT_EQ(force_layout_iterate(open, args_for(sections_graph(1))),
              (force_layout_state{{{0, 0}}, true}));
}

// Vertex numbers of sections 1..n as the args number them.
std::vector<point_t> at_numbers(const force_layout_args& args,
                                std::initializer_list<std::pair<std::uint64_t, point_t>> places)
{
    // Vertex numbers follow the table, so places are looked up by id; a section left out keeps a
    // default point.
    std::vector<point_t> pos(args.layout_graph->vertex_table.size());
    for (const auto& [s, p] : places) {
        pos[args.layout_graph->index_of.at(sid(s))] = p;
    }
    return pos;
}

// Each component is a single point, so the 250 between neighbours is the gap alone. The start
// points matter just for the first one, whose x begins the row.
TEST(force_layout, unconnected_sections_stand_in_a_row)
{
    const auto args = args_for(sections_graph(3));
    const auto start = at_numbers(args, {{1, {10, 20}}, {2, {400, -30}}, {3, {-50, 70}}});
    const auto end = force_layout_iterate({start, false}, args);
    EXPECT_TRUE(end.done); // no forces at all
    const auto layout = from_force_layout_state(end, args);
    // The components follow the order of the table, the first keeping its x.
    std::vector<double> xs;
    for (const auto& v : args.layout_graph->vertex_table) {
        const point_t p = layout.positions.at(v.id);
        EXPECT_NEAR(p.y, 0.0, 1e-12);
        xs.push_back(p.x);
    }
    EXPECT_EQ(xs[0], start[0].x);
    EXPECT_NEAR(xs[1] - xs[0], 250.0, 1e-12);
    EXPECT_NEAR(xs[2] - xs[1], 250.0, 1e-12);
}

// At zero distance there is no direction to push in, so the pass has to part the two itself. This
// test asks for different, finite results; passes_to_the_bit fixes the exact values of such a
// start.
TEST(force_layout, coincident_sections_part)
{
    const auto args = args_for(sections_graph(2, {{1, 2}}));
    const auto end = force_layout_iterate({{{100, 100}, {100, 100}}, false}, args);
    EXPECT_NE(end.positions[0], end.positions[1]);
    EXPECT_TRUE(std::isfinite(end.positions[0].x) && std::isfinite(end.positions[1].y));
}

// A temperature of 0 lets no force move a section, so what remains is packing: the box from (100,
// 100) to (300, 100) shifts by -100 in y and by nothing in x.
TEST(force_layout, zero_temperature_only_packs)
{
    const auto args = args_for(sections_graph(2, {{1, 2}}), {.temperature = 0});
    const auto end = force_layout_iterate({{{100, 100}, {300, 100}}, false}, args);
    EXPECT_FALSE(end.done);
    // One box of both sections, centred on y = 0, its left edge kept.
    EXPECT_EQ(end.positions[0], (point_t{100, 0}));
    EXPECT_EQ(end.positions[1], (point_t{300, 0}));
}

TEST(force_layout, cooling_step_counts_that_are_no_count)
{
    const auto g = sections_graph(3, {{1, 2}, {2, 3}});
    const force_layout_state start{{{0, 0}, {10, 0}, {0, 10}}, false};
    const auto none = force_layout_iterate(start, args_for(g, {.iterations = 0, .temperature = 5}));
    // A negative number, NaN and a fraction below 1 must give exactly what 0 iterations gives,
    // positions and flag alike.
    for (const double iterations : {-4.0, std::numeric_limits<double>::quiet_NaN(), 0.5}) {
        SCOPED_TRACE(iterations);
        EXPECT_EQ(
            force_layout_iterate(start, args_for(g, {.iterations = iterations, .temperature = 5})),
            none);
    }
    // A step too small to cool the temperature at all ends the call all the same.
    const auto huge =
        force_layout_iterate(start, args_for(g, {.iterations = 1e30, .temperature = 5}));
    EXPECT_EQ(huge.positions.size(), 3u);
}

// Worked out by hand from the rules, independently of this code: sections
// 1, 2, 3 joined by 1 <-> 2, 2 <-> 3 and 1 -> 3, section 4 alone and placed
// first; 1 and 3 start at one point, so the first pass nudges them apart.
TEST(force_layout, passes_to_the_bit)
{
    const auto g = sections_graph(4, {{1, 2}, {2, 1}, {2, 3}, {3, 2}, {1, 3}});
    const force_layout_weights weights{
        {{sid(1), sid(2)}, 0.5f}, {{sid(2), sid(1)}, 0.25f}, {{sid(2), sid(3)}, 1.0f}};
    const auto info = compute_graph_info(g);
    // Listing 4 before 1 puts its component first in the row: 4 keeps x = 500, and the box of 1, 2
    // and 3 starts 250 further on at x = 750, as both golden results show.
    const auto order = get_min_section_order_index({sid(4), sid(1)}, info.components);
    const force_layout_args args{g, {.iterations = 5, .temperature = 30}, info, order, weights};
    const auto& lg = *args.layout_graph;
    // The orders the hand computation assumed.
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(lg.vertex_table[i].id, sid(i + 1));
    }
    // Floating-point sums depend on the order of their terms, so another edge order could change
    // the last bits. ASSERT stops the test here because the golden values would then mean nothing.
    ASSERT_EQ(edge_list(lg),
              (std::vector<std::tuple<std::size_t, std::size_t, float>>{
                  {0, 1, 0.5f}, {0, 2, 0.0f}, {1, 0, 0.5f}, {1, 2, 1.0f}, {2, 1, 1.0f}}));
    ASSERT_EQ(lg.groups.size(), 2u);
    ASSERT_EQ(std::vector<std::size_t>(lg.groups[0].begin(), lg.groups[0].end()),
              (std::vector<std::size_t>{0, 1, 2}));

    // Takes doubles as bit patterns, so no decimal rounding blurs the comparison. In both lists
    // the lowest and highest y of sections 1 to 3 are exact opposites, since their box is centred
    // on y = 0.
    const auto golden = [](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> list) {
        std::vector<point_t> out;
        for (const auto& [x, y] : list) {
            out.push_back({std::bit_cast<double>(x), std::bit_cast<double>(y)});
        }
        return out;
    };
    const auto first =
        force_layout_iterate({{{100, 100}, {300, 120}, {100, 100}, {500, 500}}, false}, args);
    EXPECT_FALSE(first.done);
    EXPECT_EQ(first.positions, golden({{0x4087700000000000ull, 0xc04832705f5526a8ull},
                                       {0x4091158d88df0224ull, 0x4047b2a8daa83e28ull},
                                       {0x4087d4183f1b34f6ull, 0x404832705f5526a8ull},
                                       {0x407f400000000000ull, 0x0000000000000000ull}}));
    const auto second = force_layout_iterate(first, args);
    EXPECT_FALSE(second.done);
    EXPECT_EQ(second.positions, golden({{0x408a4649805b9576ull, 0xc056f9c2259cd054ull},
                                        {0x4093b37ab0e54a42ull, 0x4056624c7fa1992cull},
                                        {0x4087700000000000ull, 0x4056f9c2259cd054ull},
                                        {0x407f400000000000ull, 0x0000000000000000ull}}));
}

// A layout that still holds sections of an older graph (Gursoy-Atun keeps
// them) converts to one position per vertex of the args' graph.
TEST(force_layout, stale_layout_is_sized_by_the_graph)
{
    const auto g = sections_graph(3, {{1, 2}});
    const auto args = args_for(g);
    layout_state layout{{{sid(1), {5, 5}}, {sid(8), {1, 1}}, {sid(9), {2, 2}}, {sid(10), {3, 3}}},
                        true};
    const auto state = to_force_layout_state(layout, args);
    ASSERT_EQ(state.positions.size(), 3u);
    EXPECT_TRUE(state.done);
    for (const auto& v : g.sections) {
        // Section 1 keeps its stored point, while 2 and 3, absent from the layout, start on the
        // spiral at their vertex number. Sections 8, 9 and 10 leave no trace.
        const point_t expected = v.id == sid(1) ? point_t{5, 5} : get_initial_position(v.index);
        EXPECT_EQ(state.positions[v.index], expected);
    }
    // A done state comes back as it was and converts back without reading
    // past the vertices, also when it is longer than they are.
    const auto back = from_force_layout_state(force_layout_iterate(state, args), args);
    EXPECT_EQ(back.positions.size(), 3u);
    force_layout_state longer = state;
    // Ten positions for three vertices: the seven extra ones at (7, 7) must be ignored.
    longer.positions.resize(10, point_t{7, 7});
    EXPECT_EQ(from_force_layout_state(longer, args), back);

    // A shorter state grows to the vertex count, the new vertices on the spiral.
    const auto grown = force_layout_iterate({{{0, 0}}, false}, args_for(g, {.temperature = 0}));
    EXPECT_EQ(grown.positions.size(), 3u);

    // Gursoy-Atun of the new graph keeps the old sections.
    const auto ga = gursoy_atun_layout_iterate({layout.positions, false}, {g, 100, 10});
    // Four stored sections plus the new 2 and 3 make six; the conversion below drops 8, 9 and 10
    // again.
    EXPECT_EQ(ga.positions.size(), 6u);
    EXPECT_EQ(to_force_layout_state(ga, args).positions.size(), 3u);
}

// Statistics of another graph give component numbers that the groups do not
// count: each number that occurs gets one box of its own.
TEST(force_layout, statistics_of_another_graph_pack_safely)
{
    const auto g = sections_graph(3);
    auto info = compute_graph_info(g);
    // The count says 1 while the numbers 40, 7 and 0 occur, so sizing an array by the count and
    // indexing it by component number would run past its end.
    info.components.count = 1;
    info.components.components = {{sid(1), 40}, {sid(2), 7}}; // 3 is missing: 0
    const force_layout_args args{g, {}, info, {{40, 0}, {7, 1}, {0, 2}}, {}};
    EXPECT_EQ(args.layout_graph->groups.size(), 3u);
    const auto start = at_numbers(args, {{1, {0, 0}}, {2, {1000, 1000}}, {3, {-400, 20}}});
    const auto end = from_force_layout_state(force_layout_iterate({start, false}, args), args);
    // In the row by the order given: 1, then 2, then 3.
    EXPECT_NEAR(end.positions.at(sid(2)).x - end.positions.at(sid(1)).x, 250.0, 1e-9);
    EXPECT_NEAR(end.positions.at(sid(3)).x - end.positions.at(sid(2)).x, 250.0, 1e-9);
    for (const auto& [id, p] : end.positions) {
        EXPECT_NEAR(p.y, 0.0, 1e-9);
    }
}

TEST(force_layout, non_finite_positions_pack_as_the_origin)
{
    const auto args = args_for(sections_graph(2), {.temperature = 0});
    const double inf = std::numeric_limits<double>::infinity();
    // The two sections are separate components. The infinite x survives the shift, while the other
    // section still has its y of 100 moved to 0, so one such point does not spoil the rest of the
    // row.
    const auto end = force_layout_iterate({{{inf, 5}, {300, 100}}, false}, args);
    EXPECT_EQ(end.positions[0].x, inf);
    EXPECT_EQ(end.positions[1].y, 0.0);
}

} // namespace
} // namespace osr::model
