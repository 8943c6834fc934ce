/*
 * Supplies start positions for iterative layouts and small helpers that measure and shift a
 * position map. The random and circle layouts build a whole map at once, while the spiral answers
 * one index at a time from a table that grows on demand. Passing the lower corner of
 * get_enclosing_rect to move_to_zero brings a layout's smallest x and y to 0.
 */
#include "osr/model/graph/layout.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace osr::model {

position_map random_layout(const section_graph& graph, double width, double height)
{
    std::random_device device("default");
    std::mt19937 engine(device());
    position_map positions;
    for (const auto& v : graph.sections) {
        const double u1 = std::generate_canonical<double, 53>(engine);
        const double u2 = std::generate_canonical<double, 53>(engine);
        // A tenth of each dimension stays free at either side; a width of 1000 and a u1 of 0.5
        // give x = 500.
        positions = positions.set(v.id, {width * (0.1 + 0.8 * u1), height * (0.1 + 0.8 * u2)});
    }
    return positions;
}

position_map circle_layout(const section_graph_ordered& graph, double radius, double start_angle)
{
    // An empty graph makes the step infinite, which goes unused as long as the order is empty too.
    const double step = 6.283185307179586 / static_cast<double>(graph.graph.sections.size());
    position_map positions;
    std::size_t i = 0;
    for (const auto& id : graph.order) {
        const double angle = static_cast<double>(i) * step + start_angle;
        positions = positions.set(id, {radius * std::cos(angle), radius * std::sin(angle)});
        ++i;
    }
    return positions;
}

namespace {

struct spiral_entry
{
    double x;
    double y;
    double angle;
};

// Entries 0 to 512 at once: a layout of a few hundred sections reads them
// without extending the table.
constexpr std::size_t spiral_start_size = 513;

// Each entry takes its radius from the angle before it, so the table grows only at its end and
// resumes from the last angle. The first entry has radius 30 and angle 1 + 180 / 30 = 7, the
// second radius 210 and angle about 7.86.
void extend_spiral(std::vector<spiral_entry>& table, std::size_t size)
{
    double angle = table.empty() ? 1.0 : table.back().angle;
    while (table.size() < size) {
        const double r = 30.0 * angle;
        angle = angle + 180.0 / r;
        table.push_back({r * std::cos(angle), r * std::sin(angle), angle});
    }
}

} // namespace

point_t get_initial_position(std::size_t index)
{
    thread_local std::vector<spiral_entry> table;
    if (table.empty()) {
        extend_spiral(table, spiral_start_size);
    }
    if (index >= table.size()) {
        // Also keeps index + 1 below from wrapping to 0 for the largest index.
        if (index >= table.max_size()) {
            throw std::length_error("spiral index out of range");
        }
        extend_spiral(table, index + 1);
    }
    const auto& e = table[index];
    return {e.x, e.y};
}

layout_rect get_enclosing_rect(const position_map& positions)
{
    if (positions.empty()) {
        return {};
    }
    // Starting from a real point matters: starting from zeros would stretch the box of a layout
    // away from the origin to include the origin.
    layout_rect rect{positions.begin()->second, positions.begin()->second};
    for (const auto& [id, p] : positions) {
        rect.lower = {p.x < rect.lower.x ? p.x : rect.lower.x,
                      p.y < rect.lower.y ? p.y : rect.lower.y};
        rect.upper = {p.x > rect.upper.x ? p.x : rect.upper.x,
                      p.y > rect.upper.y ? p.y : rect.upper.y};
    }
    return rect;
}

position_map move_to_zero(point_t origin, position_map positions)
{
    position_map moved = positions;
    for (const auto& [id, p] : positions) {
        moved = moved.set(id, {p.x - origin.x, p.y - origin.y});
    }
    return moved;
}

} // namespace osr::model
