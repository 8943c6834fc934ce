#include "osr/model/timeline/snap.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/timeline/time_pos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace osr::model {

namespace detail {

namespace {

bool valid_tuplet(const grid& g)
{
    return g.tuplet.first > 0 && g.tuplet.second > 0;
}

double tuplet_ratio(const grid& g)
{
    return static_cast<double>(g.tuplet.first) / static_cast<double>(g.tuplet.second);
}

// The grids the editor offers: whole bars, powers of two up to 64, tuplets
// of those.
grid offered_grid(const signature& sig, const grid& g)
{
    if (g.div < 2 || sig.beats_per_bar <= 0 || sig.beat_unit <= 0) {
        return {std::clamp(g.div, 0, 64), {0, 0}};
    }
    double step = (1.0 / std::min(g.div, 64)) * sig.beat_unit;
    if (valid_tuplet(g)) {
        step = step * tuplet_ratio(g);
    }
    if (static_cast<std::int32_t>(step) == sig.beats_per_bar &&
        std::abs(step - std::round(step)) < 1.0 / 128.0) {
        return {1, {0, 0}};
    }
    if (valid_tuplet(g)) {
        const double e = sig.beat_unit / step;
        int exponent = 0;
        if (std::frexp(e, &exponent) == 0.5) {
            const auto div = std::min(static_cast<std::int32_t>(e), 64);
            return {div < 3 ? 2 : div, {0, 0}};
        }
    }
    const std::int64_t wanted = g.div;
    std::int64_t p = 1;
    while (p <= wanted / 2) {
        p *= 2;
    }
    const std::int64_t rounded = (2 * p - wanted < wanted - p) ? 2 * p : p;
    const auto div = static_cast<std::int32_t>(std::min<std::int64_t>(rounded, 64));
    return {div < 3 ? 2 : div, g.tuplet};
}

double step_beats(const signature& sig, const grid& g)
{
    if (g.div <= 0 || sig.beats_per_bar <= 0 || sig.beat_unit <= 0) {
        return 0.0;
    }
    if (g.div == 1) {
        return sig.beats_per_bar;
    }
    double step = sig.beat_unit * (1.0 / std::min(g.div, 64));
    if (valid_tuplet(g)) {
        step = step * tuplet_ratio(g);
    }
    return step;
}

} // namespace

double grid_step_beats(const signature& sig, const grid& g)
{
    return step_beats(sig, offered_grid(sig, g));
}

} // namespace detail

namespace {

// The first item ending after `t`, or the last one; end for no items.
timeline_items_iterator item_under(const timeline_items& items, seconds t)
{
    auto it = std::partition_point(items.begin(), items.end(),
                                   [t](const timeline_item& i) { return i.end <= t; });
    if (it == items.end() && !items.empty()) {
        --it;
    }
    return it;
}

struct nearest
{
    seconds t;
    double d = std::numeric_limits<double>::max();
    snap_target target;

    void offer(seconds c, snap_target what)
    {
        if (std::abs(t.count() - c.count()) < std::abs(d)) {
            d = t.count() - c.count();
            target = what;
        }
    }

    void offer_regions(const timeline_item& item, const track_set& tracks)
    {
        const double bpm = item.bpm;
        const audio::beats_t position{(t.count() - item.start.count()) * bpm / 60.0};
        for (const auto& [track_id, regions] : item.regions) {
            if (tracks.count(track_id) == 0) {
                continue;
            }
            const auto r = region_nearest(regions, position, bpm);
            if (r == regions.end()) {
                continue;
            }
            const double start = r->start_time / bpm * 60.0 + item.start.count();
            offer(seconds{start}, region_edge_snap{r->id, snap_edge::begin});
            const double end = start + region_duration(regions, r, bpm) / bpm * 60.0;
            offer(seconds{end}, region_edge_snap{r->id, snap_edge::end});
        }
    }

    snap_result result() const
    {
        if (std::holds_alternative<std::monostate>(target)) {
            return {t, {}};
        }
        return {seconds{t.count() - d}, target};
    }
};

} // namespace

snap_result snap_to_grid(const timeline_state& state, const grid& g, seconds t,
                         std::optional<std::size_t> index)
{
    const auto& items = state.items;
    if (index && *index >= items.size()) {
        throw std::out_of_range("index out of timeline");
    }
    if (items.empty()) {
        return {t, {}};
    }
    const auto& item = index ? items[*index] : *item_under(items, t);
    const double step = detail::grid_step_beats(item.signature, g);
    if (!(step > 0.0)) {
        return {t, {}};
    }
    const double n = std::round((t.count() - item.start.count()) * item.bpm / 60.0 / step);
    const double beats = n * step;
    return {seconds{beats / item.bpm * 60.0 + item.start.count()},
            grid_snap{item.section_id, audio::beats_t{beats}}};
}

snap_result snap_objects(const timeline_state& state, const track_set& tracks, seconds t)
{
    const auto& items = state.items;
    nearest best{t, std::numeric_limits<double>::max(), {}};
    const auto it = std::partition_point(items.begin(), items.end(),
                                         [t](const timeline_item& i) { return i.end <= t; });
    if (it == items.end()) {
        return best.result();
    }
    best.offer(it->start, section_edge_snap{it->section_id, snap_edge::begin});
    if (item_index(it) + 1 < items.size()) {
        best.offer(it->end, section_edge_snap{it->section_id, snap_edge::end});
    }
    if (tracks.empty()) {
        return best.result();
    }
    best.offer_regions(*it, tracks);
    // Regions of earlier sections whose tails still sound here take part too.
    for (const auto& o : it->overhangs) {
        if (o.item_index < items.size()) {
            best.offer_regions(items[o.item_index], tracks);
        }
    }
    return best.result();
}

snap_result snap(const grid& g, const timeline_state& state, const track_set& tracks, seconds t)
{
    const auto& items = state.items;
    if (items.empty()) {
        return {t, {}};
    }
    const auto on_grid = snap_to_grid(state, g, t, std::nullopt);
    const auto on_object = snap_objects(state, tracks, t);
    // Without a grid line, objects attract within one quarter-note step.
    const double threshold =
        on_grid.has_target()
            ? std::abs(t.count() - on_grid.time.count())
            : detail::grid_step_beats(item_under(items, t)->signature, grid{4, {0, 0}});
    if (on_object.has_target() && std::abs(t.count() - on_object.time.count()) < threshold) {
        return on_object;
    }
    return on_grid;
}

snap_result snap(const grid& g, const timeline_state& state, const track_set& tracks, seconds t,
                 bool no_snap)
{
    if (no_snap) {
        return {t, {}};
    }
    return snap(g, state, tracks, t);
}

} // namespace osr::model
