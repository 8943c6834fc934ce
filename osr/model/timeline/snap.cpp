/*
 * Finds where a time on the timeline snaps: to a grid line, a section edge or a region edge.
 * Object edges are offered one by one to a `nearest` record that keeps the closest, and snap()
 * weighs the winner against the nearest grid line. For a dragged selection, its material is first
 * cut out of the arrangement; the moved start and end are then tried against what is left, and the
 * drag offset is corrected by the smaller distance. Results are in seconds, while grid lines and
 * region edges are worked out in beats at the tempo of their item.
 */
#include "osr/model/timeline/snap.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/model/timeline/time_pos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace osr::model {

namespace {

// The first item ending after `t`, or the last one; end for no items.
timeline_items_iterator item_under(const timeline_items& items, seconds t)
{
    // The search needs the items ordered by end. With ends at 4 s and 8 s, a time of 4 s already
    // belongs to the second item, and 9 s falls back to it below.
    auto it = std::partition_point(items.begin(), items.end(),
                                   [t](const timeline_item& i) { return i.end <= t; });
    if (it == items.end() && !items.empty()) {
        --it;
    }
    return it;
}

double quarter_step_beats(const signature& sig)
{
    const grid quarter{4, {0, 0}};
    return grid_to_beats(sig, normalize_grid(sig, quarter));
}

struct nearest
{
    seconds t;
    // Signed distance, `t` minus the candidate. The maximum means that nothing has been offered
    // yet, so the first real candidate is taken.
    double d = std::numeric_limits<double>::max();
    snap_target target;

    void offer(seconds c, snap_target what)
    {
        // The strict comparison lets the earlier offer win a tie, so the order of the offers
        // decides between edges at the same time.
        if (std::abs(t.count() - c.count()) < std::abs(d)) {
            d = t.count() - c.count();
            target = what;
        }
    }

    void offer_regions(const timeline_item& item, const track_set& tracks)
    {
        const double bpm = item.bpm;
        // Beats from this item's start at its own tempo. For an earlier item whose tails reach
        // `t`, this lies past the item's length.
        const audio::beats_t position{(t.count() - item.start.count()) * bpm / 60.0};
        for (const auto& [track_id, regions] : item.regions) {
            // An empty lane has no edge to offer: the lanes a drag cut its
            // regions out of are passed over without a lookup.
            if (regions.empty() || tracks.count(track_id) == 0) {
                continue;
            }
            const auto r = region_nearest(regions, position, bpm);
            if (r == regions.end()) {
                continue;
            }
            // Region times are beats within the item. At 120 bpm, a region at beat 3 of an item
            // starting at 10 s begins at 3 / 120 * 60 + 10 = 11.5 s.
            const double start = r->start_time / bpm * 60.0 + item.start.count();
            offer(seconds{start}, region_edge_snap{r->id, snap_edge::begin});
            const double end = start + region_duration(regions, r, bpm) / bpm * 60.0;
            offer(seconds{end}, region_edge_snap{r->id, snap_edge::end});
        }
    }

    snap_result result() const
    {
        // Without an offer `d` still holds the maximum, so it must not be subtracted.
        if (std::holds_alternative<std::monostate>(target)) {
            return {t, {}};
        }
        // Undoing the signed distance gives the candidate back: for t = 10 and an edge at 10.5, d
        // is -0.5 and 10 - (-0.5) = 10.5.
        return {seconds{t.count() - d}, target};
    }
};

} // namespace

snap_result snap_to_grid(const timeline_state& state, const grid& g, seconds t,
                         std::optional<std::size_t> index)
{
    const auto& items = state.items;
    // Checked before the empty case, so an explicit index throws on an empty timeline too.
    if (index && *index >= items.size()) {
        throw std::out_of_range("index out of timeline");
    }
    if (items.empty()) {
        return {t, {}};
    }
    // An item chosen by index need not hold `t`; its grid then extends before its start or past
    // its end.
    const auto& item = index ? items[*index] : *item_under(items, t);
    const double step = grid_to_beats(item.signature, normalize_grid(item.signature, g));
    // Written as a negation so that NaN is caught as well, before the step is used as a divisor.
    if (!(step > 0.0)) {
        return {t, {}};
    }
    // Whole steps from the item's start. At 120 bpm with a step of 1 beat and a start at 10 s, t =
    // 11.3 is 2.6 beats in, rounds to 3 and snaps to 11.5 s.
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
    // Past the last item no edge is offered, not even the end of the timeline.
    if (it == items.end()) {
        return best.result();
    }
    // Section edges are offered before region edges, so a region that starts exactly on the
    // section's start does not take the snap from it.
    best.offer(it->start, section_edge_snap{it->section_id, snap_edge::begin});
    // An end counts where another item follows; the last item's end is left out.
    if (item_index(it) + 1 < items.size()) {
        best.offer(it->end, section_edge_snap{it->section_id, snap_edge::end});
    }
    if (tracks.empty()) {
        return best.result();
    }
    best.offer_regions(*it, tracks);
    // Regions of earlier sections whose tails still sound here take part too.
    for (const auto& o : it->overhangs) {
        // An overhang names its source item by index, and an index outside the items is skipped
        // rather than read.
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
    const double threshold = on_grid.has_target()
                                 ? std::abs(t.count() - on_grid.time.count())
                                 : quarter_step_beats(item_under(items, t)->signature);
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

namespace {

// The tracks at their places after a move by `track_offset`; places outside
// the track order add nothing.
track_set moved_tracks(const arrangement& a, const selection& sel, std::int64_t track_offset)
{
    const auto& order = a.track_order;
    // Signed, so that a move above the first track gives a negative place, which the range check
    // drops, and not a wrapped index.
    const auto n = static_cast<std::int64_t>(order.size());
    auto moved = track_set{}.transient();
    const auto add = [&](std::int64_t p) {
        if (p >= 0 && p < n && moved.count(order[static_cast<std::size_t>(p)]) == 0) {
            moved.insert(order[static_cast<std::size_t>(p)]);
        }
    };
    if (const auto* r = std::get_if<region_selection>(&sel)) {
        for (const auto& pick : r->regions) {
            add(static_cast<std::int64_t>(pick.track_index) + track_offset);
        }
        return std::move(moved).persistent();
    }
    const auto tracks = track_selection(sel);
    // A set of tracks carries no places, so the order is walked to find them. With places 1 and 4
    // of five selected, an offset of 1 adds place 2 and drops place 5.
    for (std::int64_t p = 0; p < n; ++p) {
        if (tracks.count(order[static_cast<std::size_t>(p)]) != 0) {
            add(p + track_offset);
        }
    }
    return std::move(moved).persistent();
}

} // namespace

std::pair<arrangement, timeline_state> cut_selection_for_snap(arrangement a, timeline_state state,
                                                              const selection& sel)
{
    auto cut = cut_selection(std::move(a), state, sel);
    // The sync has to read the cut arrangement, so it runs before that is moved into the result.
    state = update(std::move(state), sync_timeline_action{}, cut.arrangement);
    return {std::move(cut.arrangement), std::move(state)};
}

namespace detail {

// The state as the sync after a cut would leave it, for snapping: a cut
// changes lanes but no section's length or tempo, so the items keep their
// times and take the cut sections' lanes. Overhang lists keep their old
// members; one that stopped sounding only offers edges before the item's own
// start, which is always the nearer candidate. A state out of step with the
// arrangement is synchronised in full.
timeline_state snap_state(const arrangement& a, const arrangement& cut, timeline_state state)
{
    // Lanes can be exchanged item by item only while item i stands for identifier i on both sides,
    // with the arrangement's tempo and signature unchanged.
    const bool in_step = state.ids == a.timeline.ids && cut.timeline.ids == a.timeline.ids &&
                         state.items.size() == a.timeline.ids.size() && cut.bpm == a.bpm &&
                         cut.signature == a.signature;
    if (!in_step) {
        return update(std::move(state), sync_timeline_action{}, cut);
    }
    auto items = state.items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const section* s = cut.sections.find(items[i].section_id);
        // Lanes still shared with the cut arrangement have the same identity and are passed over
        // without comparing regions or updating the item.
        if (s != nullptr && s->regions.identity() != items[i].regions.identity()) {
            items = items.update(i, [&](timeline_item item) {
                item.regions = s->regions;
                return item;
            });
        }
    }
    state.items = std::move(items);
    return state;
}

std::pair<seconds, snap_result> snap_cut_selection(const arrangement& a, const arrangement& cut,
                                                   const grid& g, const timeline_state& state,
                                                   const selection& sel, seconds offset,
                                                   std::int64_t track_offset)
{
    const auto tracks = moved_tracks(a, sel, track_offset);
    // Measured on the state before the cut, which still holds the selected material.
    const auto [start, end] = time_range(state.items, sel);
    const auto cut_state = snap_state(a, cut, state);
    const seconds s = start + offset;
    const seconds e = end + offset;
    const auto at_start = snap(g, cut_state, tracks, s);
    const seconds ds = s - at_start.time;
    const auto& items = cut_state.items;
    // The emptiness test keeps back() valid, and an end at or past the timeline's end has no edge
    // to snap to.
    if (!items.empty() && items.back().end > e) {
        const auto at_end = snap_objects(cut_state, tracks, e);
        // The end decides only when strictly nearer. If the start is 0.1 s past its snap and the
        // end 0.04 s short of an edge, the offset grows by 0.04 s and the end's snap is returned.
        if (at_end.has_target() && std::abs((e - at_end.time).count()) < std::abs(ds.count())) {
            return {offset - (e - at_end.time), at_end};
        }
    }
    return {offset - ds, at_start};
}

} // namespace detail

std::pair<seconds, snap_result> snap_selection(arrangement a, const grid& g, timeline_state state,
                                               const selection& sel, seconds offset,
                                               std::int64_t track_offset)
{
    // `a` is copied here because the search below needs the arrangement both before and after the
    // cut.
    const auto cut = cut_selection(a, state, sel);
    return detail::snap_cut_selection(a, cut.arrangement, g, state, sel, offset, track_offset);
}

std::pair<seconds, snap_result> snap_selection(arrangement a, const grid& g, timeline_state state,
                                               const selection& sel, seconds offset,
                                               std::int64_t track_offset, bool no_snap)
{
    if (no_snap) {
        // The time in this result repeats the drag offset; it is not a place on the timeline as it
        // is after a snap.
        return {offset, snap_result{offset, {}}};
    }
    return snap_selection(std::move(a), g, std::move(state), sel, offset, track_offset);
}

std::optional<time_pos> last_snap_of(const timeline_items& items, const snap_result& result)
{
    if (!result.has_target()) {
        return std::nullopt;
    }
    return time_pos::from_seconds(items, result.time);
}

} // namespace osr::model
