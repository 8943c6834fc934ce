/*
 * Computes a force-directed layout of a section graph. The args constructor turns the graph into
 * numbered vertices, weighted edges and one group per component; force_layout_iterate then runs
 * repulsion and attraction passes under a falling temperature and packs the components side by
 * side. States hold positions by vertex number, so to_force_layout_state, the iteration and
 * from_force_layout_state have to be given args with the same numbering. Forces act within a
 * component, and packing is what keeps components apart. Visiting order affects the result, since
 * close points are nudged in the middle of a pass.
 */
#include "osr/model/graph/force_layout.hpp"
#include "osr/model/graph/force_layout_graph.hpp"

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/math/special_functions/hypot.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace osr::model {

// Square roots of 0 to 999, looked up by square_root_of for the degree terms of the repulsion.
const std::array<double, 1000> square_roots = [] {
    std::array<double, 1000> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = std::sqrt(static_cast<double>(i));
    }
    return table;
}();

// --- set-up -----------------------------------------------------------------

force_layout_args::force_layout_args() : topology(0.0, 0.0, 0.0, 0.0)
{
}

// The rectangle is spanned between the origin and (width, height), with the smaller coordinate
// first, so a negative width or height still gives ordered corners.
force_layout_args::force_layout_args(const section_graph& graph, force_layout_params p,
                                     graph_info i, persist::map<std::size_t, std::size_t> order,
                                     const force_layout_weights& weights)
    : params(p), info(std::move(i)), component_order(std::move(order)),
      topology(std::min(0.0, p.width), std::min(0.0, p.height), std::max(0.0, p.width),
               std::max(0.0, p.height))
{
    force_layout_graph g;
    const std::size_t n = graph.sections.size();
    g.index_of.reserve(n);
    g.vertex_table.reserve(n);
    // Persistent on purpose: its order fixes the order of the groups and of
    // their members, and so the order in which the passes visit pairs.
    persist::map<std::size_t, persist::set<std::size_t>> members;
    for (const auto& v : graph.sections) {
        // Vertices are numbered in the order of graph.sections, and vertex_table gets its entry in
        // the same step, so a vertex number is also an index into that table.
        const std::size_t number = boost::add_vertex(g.adjacency);
        g.index_of.emplace(v.id, number);
        const std::size_t* c = info.components.components.find(v.id);
        // A section that the component statistics do not list is put into component 0.
        const std::size_t component = c ? *c : 0;
        g.vertex_table.push_back({v.id, 0, component});
        members = members.update(
            component, [&](const persist::set<std::size_t>& s) { return s.insert(number); });
    }
    for (const auto& [component, set] : members) {
        g.groups = g.groups.push_back(persist::array<std::size_t>(set.begin(), set.end()));
    }
    for (const auto& [a, targets] : graph.edges.successors) {
        const auto from = g.index_of.find(a);
        // Edges from or to a section outside the graph are skipped, as are loops from a section to
        // itself, so neither adds to an in-degree.
        if (from == g.index_of.end()) {
            continue;
        }
        for (const auto& b : targets) {
            const auto to = g.index_of.find(b);
            if (b == a || to == g.index_of.end()) {
                continue;
            }
            const float* ab = weights.find({a, b});
            const float* ba = weights.find({b, a});
            // The heavier of the two directions counts, and a missing weight is 0: 0.3 one way and
            // 0.7 back give 0.7 for either edge.
            const float weight = std::max(ab ? *ab : 0.0f, ba ? *ba : 0.0f);
            boost::add_edge(from->second, to->second, force_layout_edge{weight}, g.adjacency);
            ++g.vertex_table[to->second].in_degree;
        }
    }
    layout_graph = persist::box<force_layout_graph>(std::move(g));
    const double d = topology.norm(topology.extent());
    // One ten-thousandth of the rectangle's diagonal, squared so that it compares directly with
    // squared distances. A 3000 by 4000 area has a diagonal of 5000, a near distance of 0.5 and a
    // stored value of 0.25.
    near_distance_squared = (d / 10000) * (d / 10000);
}

force_layout_args::force_layout_args(const force_layout_args&) = default;
force_layout_args::force_layout_args(force_layout_args&&) noexcept = default;
force_layout_args& force_layout_args::operator=(const force_layout_args&) = default;
force_layout_args& force_layout_args::operator=(force_layout_args&&) noexcept = default;
force_layout_args::~force_layout_args() = default;

// --- iteration --------------------------------------------------------------

namespace detail {

// Approximates b to the power p. The upper 32 bits of a double grow roughly with its logarithm, so
// scaling their distance from those of 1.0 by p scales the logarithm. The lower 32 bits of the
// result are zero. fast_pow(4, 0.5) gives about 1.97, so callers must not count on exact powers.
double fast_pow(double b, double p)
{
    constexpr std::uint32_t one = 1072632447u; // the upper bits of about 1.0
    const auto high = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(b) >> 32);
    // The 32-bit subtraction wraps instead of overflowing for negative b.
    const auto log = static_cast<std::int32_t>(high - one);
    const double v = static_cast<double>(log) * p + static_cast<double>(one);
    std::int32_t bits = 0;
    // Converting a NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled before the cast. A NaN yields 0.0.
    if (std::isnan(v)) {
        bits = 0;
    } else if (v >= 2147483648.0) {
        bits = std::numeric_limits<std::int32_t>::max();
    } else if (v <= -2147483649.0) {
        bits = std::numeric_limits<std::int32_t>::min();
    } else {
        bits = static_cast<std::int32_t>(v);
    }
    return std::bit_cast<double>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits))
                                 << 32);
}

} // namespace detail

namespace {

using detail::fast_pow;

// The cooling steps of a call; a negative count or one that is not a number
// is none, a count beyond 64 bits the largest.
double cooling_steps(double iterations)
{
    // Written as a negated comparison so that NaN ends up here too. Fractions are cut off below,
    // so 0.5 also means no steps.
    if (!(iterations > 0.0)) {
        return 0.0;
    }
    if (iterations >= 18446744073709551616.0) {
        return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    }
    return static_cast<double>(static_cast<std::uint64_t>(iterations));
}

double square_root_of(std::size_t i)
{
    return i < square_roots.size() ? square_roots[i] : std::sqrt(static_cast<double>(i));
}

// Moves each coordinate 0.5 % of the way to a target taken from its own bits,
// so that coincident points part the same way on every run.
double nudged(double c)
{
    // The remainder takes the sign of the bits, so targets run from -500 to 499 for positive c and
    // from -1499 to -500 for negative c. For 0.0 the target is -500 and the result -2.5.
    const auto bits = std::bit_cast<std::int64_t>(c);
    const auto target = static_cast<double>(bits % 1000 - 500);
    return c + (target - c) * 0.005;
}
void nudge(point_t& q)
{
    q.x = nudged(q.x);
    q.y = nudged(q.y);
}

double squared_distance(const point_t& a, const point_t& b)
{
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return dx * dx + dy * dy;
}

bool finite(const point_t& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

struct pass_constants
{
    double attraction; // a
    double repulsion;  // r
    double exponent;   // repulsion exponent e0
    double attraction_exponent;
    double k;              // ideal distance
    double plain_strength; // fast_pow(k, e0) * r
    double near;
};

struct passes
{
    const force_layout_graph& g;
    const pass_constants& c;
    std::vector<point_t>& pos;
    std::vector<point_t> disp;

    // Pushes v away from u.
    void push(std::size_t u, std::size_t v)
    {
        double d2 = squared_distance(pos[u], pos[v]);
        if (d2 < c.near) {
            // Moves u in place although v is the vertex being pushed; later pairs of the same pass
            // see the new position.
            nudge(pos[u]);
            d2 = squared_distance(pos[u], pos[v]);
        }
        // Still coincident after the nudge: a small fixed displacement stands in for a direction
        // that cannot be computed, and the division by d2 is avoided.
        if (d2 == 0.0) {
            disp[v].x += 0.01;
            disp[v].y += 0.01;
            return;
        }
        double strength = c.plain_strength;
        const std::size_t in_u = g.vertex_table[u].in_degree;
        const std::size_t in_v = g.vertex_table[v].in_degree;
        // Two vertices with at least two incoming edges each repel more strongly. With in-degrees
        // 2 and 2 the factor grows by sqrt(4) = 2 and the exponent by sqrt(4) * 0.5 = 1.
        if (in_u >= 2 && in_v >= 2) {
            const double s = c.repulsion + square_root_of(in_u * in_v);
            const double e = c.exponent + square_root_of(in_u + in_v) * 0.5;
            strength = fast_pow(c.k, e) * s;
        }
        // Dividing by the cube of the distance makes the displacement fall with its square once
        // multiplied by the offset: strength 1000 at distance 10 gives f = 1 and a push of 10.
        const double f = strength / d2 / std::sqrt(d2);
        disp[v].x += f * (pos[v].x - pos[u].x);
        disp[v].y += f * (pos[v].y - pos[u].y);
    }

    void repulse()
    {
        for (const auto& group : g.groups) {
            const std::size_t m = group.size();
            // Written as i + 1 < m because m - 1 would wrap around for an empty group.
            for (std::size_t i = 0; i + 1 < m; ++i) {
                for (std::size_t j = i + 1; j < m; ++j) {
                    // Each call displaces its second argument alone, so a pair needs both orders.
                    push(group[i], group[j]);
                    push(group[j], group[i]);
                }
            }
        }
    }

    void attract()
    {
        const auto& adjacency = g.adjacency;
        for (auto [it, end] = boost::edges(adjacency); it != end; ++it) {
            const std::size_t src = boost::source(*it, adjacency);
            const std::size_t tgt = boost::target(*it, adjacency);
            const auto& vs = g.vertex_table[src];
            const auto& vt = g.vertex_table[tgt];
            if (vs.component != vt.component) {
                continue;
            }
            if (squared_distance(pos[tgt], pos[src]) < c.near) {
                nudge(pos[tgt]);
            }
            const double dx = pos[src].x - pos[tgt].x;
            const double dy = pos[src].y - pos[tgt].y;
            const double dist = boost::math::hypot(boost::math::hypot(0.0, dx), dy);
            const double weight = static_cast<double>(adjacency[*it].weight);
            const double degrees = static_cast<double>(vs.in_degree + vt.in_degree);
            // Heavier edges pull harder and busy vertices less, but never below 0.1. Weight 0.5,
            // attraction 10 and in-degrees summing to 5 give (0.4 + 0.1) * 10 - 1 = 4.
            const double pull = std::max(0.1, (weight * 0.8 + 0.1) * c.attraction + degrees / -5.0);
            // The last division by dist turns dx and dy below into a unit direction.
            const double f = fast_pow(dist, c.attraction_exponent) * pull / c.k / dist;
            disp[src].x -= f * dx;
            disp[src].y -= f * dy;
            disp[tgt].x += f * dx;
            disp[tgt].y += f * dy;
        }
    }

    // Runs passes from temperature t down; true when a pass moved every
    // vertex by little enough.
    bool run(double t, double step)
    {
        for (;;) {
            // Displacements are summed afresh in each pass; leftovers would act like momentum.
            std::fill(disp.begin(), disp.end(), point_t{});
            repulse();
            attract();
            // Checked after the forces, so the last pass applies no displacement, though its
            // nudges still change positions. Temperature 100 with a step of 25 moves vertices at
            // 100, 75, 50 and 25, then ends here.
            if (t == 0.0) {
                return false;
            }
            double next = std::max(0.0, t - step);
            // A step below the temperature's precision would never cool.
            if (next >= t) {
                next = 0.0;
            }
            double largest = -10000.0;
            for (std::size_t v = 0; v < disp.size(); ++v) {
                const double len = std::sqrt(disp[v].x * disp[v].x + disp[v].y * disp[v].y);
                // Leaves out lengths too small to divide by, and NaN lengths as well, since the
                // comparison is false for them. A move is at most t long: length 200 at
                // temperature 50 is scaled by 0.25.
                if (len > 1e-6) {
                    const double scale = std::min(t, len) / len;
                    pos[v].x += disp[v].x * scale;
                    pos[v].y += disp[v].y * scale;
                }
                largest = std::max(largest, len);
            }
            // Judged by the displacement before the temperature caps it, and after the vertices
            // have moved.
            if (largest <= 200.0) {
                return true;
            }
            t = next;
        }
    }
};

struct component_box
{
    std::size_t component;
    std::size_t key; // the component's place in the row
    // The corners start inverted, so the first point replaces both.
    point_t lower{1e12, 1e12};
    point_t upper{-1e12, -1e12};
};

// Lines the components up left to right, 50 apart between their boxes
// widened by 100, each centred vertically on y = 0. One box per group, and so
// per component number that occurs, whatever numbers the args' statistics
// gave.
void pack(const force_layout_graph& g, const persist::map<std::size_t, std::size_t>& order,
          std::vector<point_t>& pos)
{
    boost::container::small_vector<component_box, 32> boxes;
    for (const auto& group : g.groups) {
        if (group.empty()) {
            continue;
        }
        const std::size_t component = g.vertex_table[group[0]].component;
        const std::size_t* key = order.find(component);
        // A component without an entry in the order gets key 0 and sorts among the first.
        component_box box{component, key ? *key : 0};
        for (const std::size_t v : group) {
            // A position that is not finite counts as the origin for the box, so that it cannot
            // spoil the offsets of the other components.
            const point_t p = finite(pos[v]) ? pos[v] : point_t{};
            box.lower = {std::min(box.lower.x, p.x), std::min(box.lower.y, p.y)};
            box.upper = {std::max(box.upper.x, p.x), std::max(box.upper.y, p.y)};
        }
        boxes.push_back(box);
    }
    if (boxes.empty()) {
        return;
    }
    double tallest = 0.0;
    for (auto& box : boxes) {
        box.lower = {box.lower.x - 100.0, box.lower.y - 100.0};
        box.upper = {box.upper.x + 100.0, box.upper.y + 100.0};
        tallest = std::max(tallest, box.upper.y - box.lower.y);
    }
    // Equal keys in order of component number, so every run packs alike.
    std::sort(boxes.begin(), boxes.end(), [](const component_box& a, const component_box& b) {
        return a.key != b.key ? a.key < b.key : a.component < b.component;
    });

    const double half = tallest * 0.5;
    using offset_entry = std::pair<std::size_t, point_t>;
    boost::container::small_vector<offset_entry, 32> offsets;
    offsets.reserve(boxes.size());
    const component_box* previous = nullptr;
    for (auto& box : boxes) {
        const double w = std::abs(box.upper.x - box.lower.x);
        const double h = std::abs(box.upper.y - box.lower.y);
        const point_t old = box.lower;
        // The first box keeps its x and each later one starts 50 after the previous: a first box
        // from -100 to 200 puts the second at 250. Vertically, boxes are centred on half, which is
        // subtracted again at the end.
        box.lower = {previous ? previous->upper.x + 50.0 : box.lower.x, half - h / 2};
        box.upper = {box.lower.x + w, box.lower.y + h};
        offsets.emplace_back(box.component, point_t{box.lower.x - old.x, box.lower.y - old.y});
        previous = &box;
    }
    // The flat_map below is told that its range is sorted and free of duplicates. Sorting gives
    // the first, and one group per component the second.
    std::sort(offsets.begin(), offsets.end(),
              [](const offset_entry& a, const offset_entry& b) { return a.first < b.first; });
    using offset_map = boost::container::flat_map<std::size_t, point_t, std::less<std::size_t>,
                                                  boost::container::small_vector<offset_entry, 32>>;
    const offset_map by_component(boost::container::ordered_unique_range, offsets.begin(),
                                  offsets.end());
    for (std::size_t v = 0; v < pos.size(); ++v) {
        const auto it = by_component.find(g.vertex_table[v].component);
        const point_t o = it != by_component.end() ? it->second : point_t{};
        pos[v] = {pos[v].x + o.x, pos[v].y + o.y - half};
    }
}

// Grows or cuts the positions to n; a new vertex starts on the spiral.
void fit_positions(std::vector<point_t>& positions, std::size_t n)
{
    const std::size_t old = positions.size();
    positions.resize(n);
    for (std::size_t i = old; i < n; ++i) {
        positions[i] = get_initial_position(i);
    }
}

} // namespace

force_layout_state to_force_layout_state(const layout_state& layout, const force_layout_args& args)
{
    const force_layout_graph& g = *args.layout_graph;
    force_layout_state state{{}, layout.done};
    // Sections without a stored position keep their place on the spiral; stored ids the graph no
    // longer has are ignored below.
    fit_positions(state.positions, g.vertex_table.size());
    for (const auto& [id, p] : layout.positions) {
        const auto it = g.index_of.find(id);
        if (it != g.index_of.end() && it->second < state.positions.size()) {
            state.positions[it->second] = p;
        }
    }
    return state;
}

layout_state from_force_layout_state(const force_layout_state& state, const force_layout_args& args)
{
    const force_layout_graph& g = *args.layout_graph;
    layout_state layout{{}, state.done};
    // The smaller count is used, so a state sized for another graph is not read past its end.
    const std::size_t n = std::min(state.positions.size(), g.vertex_table.size());
    for (std::size_t i = 0; i < n; ++i) {
        layout.positions = layout.positions.set(g.vertex_table[i].id, state.positions[i]);
    }
    return layout;
}

force_layout_state force_layout_iterate(force_layout_state state, const force_layout_args& args)
{
    // A finished state comes back untouched, so done has to be cleared before a changed graph is
    // laid out again.
    if (state.done) {
        return state;
    }
    const force_layout_graph& g = *args.layout_graph;
    const std::size_t n = g.index_of.size();
    if (n <= 1) {
        state.positions.assign(n, point_t{});
        state.done = true;
        return state;
    }

    const force_layout_params& p = args.params;
    const graph_info& info = args.info;
    double ratio = 1.0;
    if (info.vertex_count != 0) {
        const auto count = static_cast<double>(info.vertex_count);
        // The ratio is near 1 for a graph of mostly separate vertices. It is taken from the
        // attraction and added to the repulsion: 10 vertices in 2 components and 4 strong
        // components give 0.2.
        ratio = std::min(static_cast<double>(info.components.count) / count,
                         static_cast<double>(info.strong_components.count) / count);
    }
    // With no cooling steps and a positive temperature the step is infinite, so the vertices move
    // once and the next pass ends the run.
    const double step = p.temperature / cooling_steps(p.iterations);
    const std::size_t nv = boost::num_vertices(g.adjacency);
    fit_positions(state.positions, nv);
    const auto extent = args.topology.extent();
    // The ideal distance is about the side of the square each vertex gets: a 1000 by 1000 area
    // with 4 vertices gives roughly 500, as fast_pow is approximate.
    const double k = fast_pow(extent[0] * extent[1] / static_cast<double>(nv), 0.5);
    const double r = p.repulsion + ratio;
    const pass_constants constants{
        p.attraction - ratio,      r, p.repulsion_exponent,
        p.attraction_exponent,     k, fast_pow(k, p.repulsion_exponent) * r,
        args.near_distance_squared};

    // Keeps references to constants and state.positions, so the passes move the vertices of state
    // directly.
    passes run{g, constants, state.positions, std::vector<point_t>(nv)};
    state.done = run.run(p.temperature, step);
    // Packing follows every run, finished or not. A further call starts from the packed positions,
    // at the full temperature again.
    pack(g, args.component_order, state.positions);
    return state;
}

} // namespace osr::model
