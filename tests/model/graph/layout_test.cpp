/*
 * Checks the simple placements and their helpers (spiral, random, circle, enclosing box) and the
 * Gursoy-Atun layout. Position maps are keyed by section id, and order matters where it decides a
 * place: circle_layout follows the order it is given, while the Gursoy-Atun start points follow
 * the vertex table. That layout finishes in one call and gives equal results for equal arguments,
 * so it is compared exactly; random_layout does not, so its points are held to bounds.
 */
#include "osr/model/graph/gursoy_atun_layout.hpp"
#include "osr/model/graph/layout.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

namespace osr::model {
namespace {

using namespace testing;

// Sections 1 to n of 4 beats; arcs give just their two ends, since the probability is set to 1
// whatever the arc says.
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

TEST(layout, spiral_of_starting_points)
{
    // Compared exactly, unlike the next two points, where the distance from the centre is enough.
    // That distance is 30 here, then 210 and about 235.7.
    const point_t first = get_initial_position(0);
    EXPECT_EQ(first.x, 22.61706763029914);
    EXPECT_EQ(first.y, 19.709597961563674);
    const double r1 = std::hypot(get_initial_position(1).x, get_initial_position(1).y);
    EXPECT_NEAR(r1, 210.0, 1e-9);
    const double r2 = std::hypot(get_initial_position(2).x, get_initial_position(2).y);
    EXPECT_NEAR(r2, 235.7142857142857, 1e-9);

    // Past the first table the thread's table grows; a fresh thread, which
    // computes the same entries in one go, agrees.
    const point_t far = get_initial_position(2000);
    const point_t next = get_initial_position(513);
    point_t far_there;
    point_t next_there;
    // The thread asks in the opposite order, 513 before 2000, and is joined before its results are
    // read, so the captured points need no lock.
    std::thread([&] {
        next_there = get_initial_position(513);
        far_there = get_initial_position(2000);
    }).join();
    EXPECT_EQ(far, far_there);
    EXPECT_EQ(next, next_there);
}

TEST(layout, random_layout_stays_in_the_box)
{
    EXPECT_TRUE(random_layout({}, 100, 50).empty());
    const auto g = sections_graph(20);
    const auto a = random_layout(g, 100, 50);
    const auto b = random_layout(g, 100, 50);
    EXPECT_EQ(a.size(), 20u);
    // The generator moves on between calls, so equal arguments give different points.
    EXPECT_NE(a, b);
    for (const auto& [id, p] : a) {
        EXPECT_TRUE(g.sections.find(id));
        // A tenth of the width and height stays free on either side: x lies in [10, 90) and y in
        // [5, 45).
        EXPECT_GE(p.x, 10.0);
        EXPECT_LT(p.x, 90.0);
        EXPECT_GE(p.y, 5.0);
        EXPECT_LT(p.y, 45.0);
    }
}

TEST(layout, circle_layout)
{
    const auto g = sections_graph(4);
    const persist::flex_vector<section_id> order{sid(3), sid(1), sid(4), sid(2)};
    const auto circle = circle_layout({g, order}, 10, 0.5);
    ASSERT_EQ(circle.size(), 4u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The step is a full turn over the number of sections in the graph, not in the order. The
        // expression keeps this form because the comparison is exact, and multiplying before
        // dividing could round differently.
        const double angle = static_cast<double>(i) * (6.283185307179586 / 4) + 0.5;
        EXPECT_EQ(circle.at(order[i]), (point_t{10 * std::cos(angle), 10 * std::sin(angle)}));
    }
    EXPECT_TRUE(circle_layout({g, {}}, 10, 0).empty());
    for (const auto& [id, p] : circle_layout({g, order}, 0, 1)) {
        EXPECT_EQ(std::abs(p.x) + std::abs(p.y), 0.0);
    }
    // An order of sections the graph does not hold: the step is infinite.
    const auto none = circle_layout({section_graph{}, {sid(1)}}, 10, 0);
    // 2 pi / 0 is infinite and 0 times infinity is NaN, which carries through cos and sin.
    EXPECT_TRUE(std::isnan(none.at(sid(1)).x));
    EXPECT_TRUE(std::isnan(none.at(sid(1)).y));
    // A repeated section keeps its last place.
    const auto twice = circle_layout({g, {sid(1), sid(1)}}, 10, 0);
    EXPECT_EQ(twice.size(), 1u);
    // The last place is index 1, and the graph's 4 sections divide the circle, so it lies a
    // quarter turn on.
    EXPECT_EQ(twice.at(sid(1)), (point_t{10 * std::cos(6.283185307179586 / 4),
                                         10 * std::sin(6.283185307179586 / 4)}));
}

TEST(layout, enclosing_rect_and_move_to_zero)
{
    EXPECT_EQ(get_enclosing_rect({}), layout_rect{});
    const position_map one{{sid(1), {3, -4}}};
    EXPECT_EQ(get_enclosing_rect(one), (layout_rect{{3, -4}, {3, -4}}));
    const position_map many{{sid(1), {3, -4}}, {sid(2), {-1, 7}}, {sid(3), {10, 0}}};
    const auto rect = get_enclosing_rect(many);
    EXPECT_EQ(rect, (layout_rect{{-1, -4}, {10, 7}}));
    // Subtracting the lower corner (-1, -4) takes (-1, 7) to (0, 11) and the upper corner (10, 7)
    // to (11, 11).
    const auto moved = move_to_zero(rect.lower, many);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(get_enclosing_rect(moved), (layout_rect{{0, 0}, {11, 11}}));
    EXPECT_EQ(moved.at(sid(2)), (point_t{0, 11}));
}

TEST(gursoy_atun, small_graphs_and_done_states)
{
    // A done state returns as it is, even with a section the graph does not hold; the open one
    // below loses section 7 when the graph has fewer than two sections.
    const layout_state done{{{sid(7), {1, 2}}}, true};
    EXPECT_EQ(gursoy_atun_layout_iterate(done, {sections_graph(3), 100, 10}), done);

    const layout_state stale{{{sid(7), {1, 2}}}, false};
    EXPECT_EQ(gursoy_atun_layout_iterate(stale, {section_graph{}, 100, 10}),
              (layout_state{{}, true}));
    EXPECT_EQ(gursoy_atun_layout_iterate(stale, {sections_graph(1), 100, 10}),
              (layout_state{{{sid(1), {0, 0}}}, true}));
    // Two or more sections keep what the state held for others.
    const auto kept = gursoy_atun_layout_iterate(stale, {sections_graph(2), 100, 10});
    EXPECT_TRUE(kept.done);
    EXPECT_EQ(kept.positions.size(), 3u);
    EXPECT_EQ(kept.positions.at(sid(7)), (point_t{1, 2}));
}

TEST(gursoy_atun, vertex_numbers_out_of_range_are_refused)
{
    auto g = sections_graph(3);
    // Replaces section 2 by a vertex numbered 7, while three vertices allow 0 to 2.
    g.sections = g.sections.insert({sid(2), 0, 7});
    EXPECT_THROW(gursoy_atun_layout_iterate({}, {g, 50, 10}), std::invalid_argument);
}

TEST(gursoy_atun, reproducible_and_inside_the_disc)
{
    const auto g = sections_graph(12, {{1, 2}, {2, 3}, {3, 4}, {4, 1}, {5, 6}, {6, 7}, {8, 9}});
    for (const std::int32_t iterations : {-3, 0, 1, 2, 40}) {
        SCOPED_TRACE(iterations);
        const gursoy_atun_args args{g, 50, iterations};
        const auto a = gursoy_atun_layout_iterate({}, args);
        // The incoming positions of the graph's sections play no part.
        layout_state placed;
        for (const auto& v : g.sections) {
            placed.positions = placed.positions.set(v.id, {1000, 1000});
        }
        const auto b = gursoy_atun_layout_iterate(placed, args);
        EXPECT_EQ(a, b);
        EXPECT_TRUE(a.done);
        EXPECT_EQ(a.positions.size(), 12u);
        for (const auto& [id, p] : a.positions) {
            EXPECT_LE(std::hypot(p.x, p.y), 50.0 + 1e-9);
        }
    }
    // Below two steps every section keeps its random start: the points of a
    // fresh default-seeded 32-bit Mersenne Twister in the disc, in table order.
    {
        std::mt19937 engine;
        // Maps a 32-bit draw to [-50, 50): 0 gives -50 and 2^31 gives 0.
        const auto draw = [&] { return static_cast<double>(engine()) * 0x1p-32 * 2 * 50 - 50; };
        const auto start = gursoy_atun_layout_iterate({}, {g, 50, 0});
        for (const auto& v : g.sections) {
            point_t p;
            // Points outside the disc are drawn again: (40, 40) fails as 3200 > 2500, while (30,
            // 40) lies on the rim and counts. Rejected pairs use up engine output, so skipping a
            // draw or taking y before x would change the points that follow.
            do {
                p.x = draw();
                p.y = draw();
            } while (p.x * p.x + p.y * p.y > 50.0 * 50.0);
            EXPECT_EQ(start.positions.at(v.id), p);
        }
    }
    EXPECT_EQ(gursoy_atun_layout_iterate({}, {g, 50, 0}),
              gursoy_atun_layout_iterate({}, {g, 50, 1}));
    EXPECT_NE(gursoy_atun_layout_iterate({}, {g, 50, 0}),
              gursoy_atun_layout_iterate({}, {g, 50, 40}));
}

} // namespace
} // namespace osr::model
