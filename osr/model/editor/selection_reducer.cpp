/*
 * Computes the next selection from the current one and an action. `update` hands the old selection
 * to a visitor that also refers to the arrangement, timeline and view, and the overload matching
 * the action's type builds a new value without changing any of them. Time actions snap first, then
 * convert seconds to item positions. Actions that only change tracks finish in
 * `set_selection_tracks`, which keeps the time extent. Depending on the action, an index outside
 * the order or timeline is either clipped away or rejected with `std::out_of_range`.
 */
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/selection_actions.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/timeline/queries.hpp"
#include "osr/model/timeline/snap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace osr::model {

namespace {

using detail::overloaded;

// A range must exceed this length as well as `min_range_pixels` on screen to become a time
// selection; otherwise it collapses to a cursor.
constexpr double min_range_seconds = 0.001;
constexpr double edge_tolerance_beats = 0.001;
constexpr double min_range_pixels = 2.0;

// Strict counterpart of `track_set_at`: a bad index throws instead of giving an empty set. The
// result refers into `order`, so it must not outlive it.
const uuid_for<track>& track_at(const track_order_t& order, std::int64_t index)
{
    if (index < 0 || static_cast<std::uint64_t>(index) >= order.size()) {
        throw std::out_of_range("index out of range");
    }
    return order[static_cast<std::size_t>(index)];
}

// The one track at `index`, or no track for an index outside the order.
track_id_set track_set_at(const track_order_t& order, std::int64_t index)
{
    if (index < 0 || static_cast<std::uint64_t>(index) >= order.size()) {
        return {};
    }
    return track_id_set{}.insert(order[static_cast<std::size_t>(index)]);
}

std::size_t item_index_checked(const timeline_items& items, std::int64_t index)
{
    // A single comparison covers both ends: the cast turns a negative index into a huge value, -1
    // into 2^64 - 1, which fails the test too.
    if (static_cast<std::uint64_t>(index) >= items.size()) {
        throw std::out_of_range("index out of range");
    }
    return static_cast<std::size_t>(index);
}

time_pos item_start(const timeline_items& items, std::size_t i)
{
    return time_pos::section_begin(items[i], i, audio::beats_t{0.0});
}

time_pos item_end(const timeline_items& items, std::size_t i)
{
    return time_pos::section_end(items[i], i);
}

// |a - b| without the overflow of the subtraction for indices far apart.
std::uint64_t track_distance(std::int64_t a, std::int64_t b)
{
    // Unsigned subtraction wraps modulo 2^64, so taking the smaller from the larger gives the true
    // distance even across zero: -3 and 4 give 7.
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return a < b ? ub - ua : ua - ub;
}

// Anchor for time selections that keep the current tracks; -1 means that no track is selected.
std::int64_t selected_tracks_anchor(const arrangement& a, const track_id_set& tracks)
{
    return tracks.empty() ? -1 : find_first_track(a, tracks);
}

seconds snapped(const view_state& view, const timeline_state& state, const track_id_set& tracks,
                seconds t, bool no_snap)
{
    return no_snap ? t : snap(view.grid_division, state, tracks, t).time;
}

// Lives only for one `update` call: it owns the old selection but merely refers to the other
// three. An action type added to `selection_action` needs an overload here, or the visit won't
// compile.
struct selection_updater
{
    selection current;
    const arrangement& a;
    const timeline_state& state;
    const view_state& view;

    const timeline_items& items() const { return state.items; }
    const track_order_t& order() const { return a.track_order; }

    selection operator()(const cancel_selection_action&) const { return cursor{}; }

    selection operator()(const select_region_action& act) const
    {
        return region_selection{pick_table{}.insert(act.pick)};
    }

    // Presence is decided by the pick's key, not by the whole pick. Removing the last region
    // leaves an empty region selection, not a cursor. When the current selection is not made of
    // regions, it is replaced by the one pick.
    selection operator()(const select_toggle_region_action& act) const
    {
        if (const auto* r = std::get_if<region_selection>(&current)) {
            const auto key = pick_key_fn{}(act.pick);
            if (r->regions.count(key) != 0) {
                return region_selection{r->regions.erase(key)};
            }
            return region_selection{r->regions.insert(act.pick)};
        }
        return region_selection{pick_table{}.insert(act.pick)};
    }

    selection operator()(const select_region_range_action& act) const
    {
        const seconds start = std::min(act.start, act.end);
        const seconds end = std::max(act.start, act.end);
        std::int64_t first = std::min(act.first_track, act.last_track);
        std::int64_t last = std::max(act.first_track, act.last_track);
        // Tracks outside the order hold no regions; clipping keeps the walk short.
        first = std::max<std::int64_t>(first, 0);
        // An empty order gives last = -1, so the loop below doesn't run.
        last = std::min<std::int64_t>(last, static_cast<std::int64_t>(order().size()) - 1);

        // Picks are added to the regions of the action's own selection, not of `current`. The
        // fallback is therefore returned only when that selection brings no regions and the range
        // hits none.
        pick_table::transient_type picks;
        if (const auto* r = std::get_if<region_selection>(&act.selection)) {
            picks = r->regions.transient();
        }
        for (std::int64_t t = first; t <= last; ++t) {
            pick_timeline(a, items(), t, start, end, [&](const timeline_pick& p) {
                picks.insert(p);
                return false;
            });
        }
        if (!picks.empty()) {
            return region_selection{std::move(picks).persistent()};
        }
        return act.fallback;
    }

    selection operator()(const select_time_point_action& act) const
    {
        const auto tracks = track_id_set{}.insert(act.track);
        const seconds t = snapped(view, state, tracks, act.time, act.no_snap);
        return cursor{tracks, time_pos::from_seconds(items(), t), find_track(a, act.track)};
    }

    selection operator()(const select_time_range_action& act) const
    {
        // Anchor and moving end are snapped separately, each against its own track; a track index
        // outside the order snaps with an empty track set.
        std::int64_t anchor_track = act.anchor_track;
        seconds anchor_time = snapped(view, state, track_set_at(order(), act.anchor_track),
                                      act.anchor_time, act.anchor_no_snap);
        const seconds time =
            snapped(view, state, track_set_at(order(), act.track), act.time, act.no_snap);

        if (act.extend) {
            // The far side of the old selection becomes the anchor.
            const auto [f, l] = track_selection_range(order(), act.selection);
            const auto [s0, s1] = time_range(items(), act.selection);
            // With old tracks 1 to 4 and a click on 3, the distances are 2 and 1, so track 1
            // becomes the anchor. A tie keeps the first track.
            anchor_track =
                track_distance(anchor_track, f) < track_distance(anchor_track, l) ? l : f;
            // With an old range of 2 s to 6 s and a click at 7 s, the end is nearer, so 2 s
            // becomes the anchor and the range grows to 2 s to 7 s. A tie anchors at the start.
            anchor_time =
                std::abs((anchor_time - s1).count()) <= std::abs((anchor_time - s0).count()) ? s0
                                                                                             : s1;
        }

        const seconds zero{0.0};
        const seconds start = std::max(std::min(anchor_time, time), zero);
        const seconds end = std::max(std::max(anchor_time, time), zero);
        const std::int64_t low = std::min(anchor_track, act.track);
        const std::int64_t high = std::max(anchor_track, act.track);

        track_id_set tracks;
        const std::int64_t last_index = static_cast<std::int64_t>(order().size()) - 1;
        for (std::int64_t i = std::max<std::int64_t>(low, 0); i <= std::min(high, last_index);
             ++i) {
            tracks = tracks.insert(order()[static_cast<std::size_t>(i)]);
        }

        const double width = (end - start).count() * view.pixels_per_s;
        const std::size_t n = items().size();
        // Both limits must be exceeded. At 100 pixels per second, 0.015 s is 1.5 pixels and gives
        // a cursor, while 0.03 s is 3 pixels and gives a range.
        if (end.count() - min_range_seconds > start.count() && width > min_range_pixels) {
            time_pos s = time_pos::from_seconds(items(), start);
            // A start on the seam between two items belongs to the later one: in a 16-beat item,
            // beat 15.9995 becomes the start of the next item. Without this the range would
            // include a sliver of the earlier item. The last item has no successor, so its end
            // stays as it is.
            if (s.index + 1 < n &&
                std::abs((s.beats - items()[s.index].beats).count()) < edge_tolerance_beats) {
                s = item_start(items(), s.index + 1);
            }
            time_pos e = time_pos::from_seconds(items(), end);
            // The mirror case: an end at beat 0 of an item becomes the end of the item before, so
            // the range doesn't touch an item it covers none of. Index n is allowed because only
            // item n - 1 is read.
            if (e.index > 0 && e.index <= n && std::abs(e.beats.count()) < edge_tolerance_beats) {
                e = item_end(items(), e.index - 1);
            }
            return time_selection{tracks, s, e, time_pos::from_seconds(items(), anchor_time),
                                  anchor_track};
        }
        return cursor{tracks, time_pos::from_seconds(items(), start), anchor_track};
    }

    selection operator()(const select_track_action& act) const
    {
        const auto& id = track_at(order(), act.index);
        return set_selection_tracks(current, track_id_set{}.insert(id), act.index, items());
    }

    selection operator()(const select_tracks_action& act) const
    {
        return set_selection_tracks(current, act.tracks, find_first_track(a, act.tracks), items());
    }

    selection operator()(const select_track_toggle_action& act) const
    {
        auto tracks = track_selection(current);
        const auto& id = track_at(order(), act.index);
        // Taken before the toggle, so removing the first selected track still anchors at its old
        // place. With nothing selected the anchor is 0.
        const std::int64_t anchor = track_selection_range(order(), tracks).first;
        tracks = tracks.count(id) != 0 ? tracks.erase(id) : tracks.insert(id);
        return set_selection_tracks(current, tracks, anchor, items());
    }

    selection operator()(const select_track_extend_action& act) const
    {
        // -1 stands for "before the first track"; anything lower would make
        // the range below start outside the order.
        if (act.index < -1) {
            throw std::out_of_range("index out of range");
        }
        auto tracks = track_selection(current);
        std::int64_t from = -1;
        std::int64_t to = act.index;
        std::int64_t i = 0;
        // Finds the span to fill, using the nearest selected track before the index and the first
        // one after it. With track 2 selected, index 5 fills 2 to 5; with 4 selected, index 1
        // fills 1 to 4; with 1 and 6 selected, index 3 fills 1 to 6. If the index itself is
        // selected, `from` moves onto it and nothing is added.
        for (const auto& id : order()) {
            if (tracks.count(id) != 0) {
                if (i < to) {
                    from = i;
                } else {
                    if (i == to) {
                        from = i;
                    } else {
                        if (from == -1) {
                            from = to;
                        }
                        to = i;
                    }
                    break;
                }
            }
            ++i;
        }
        // Reached when nothing is selected, which fills from the first track to the index, or when
        // the index is -1, which fills from the first track to the first selected one.
        if (from == -1) {
            from = 0;
        }
        const std::int64_t last_index = static_cast<std::int64_t>(order().size()) - 1;
        for (std::int64_t k = std::max<std::int64_t>(from, 0); k <= std::min(to, last_index); ++k) {
            tracks = tracks.insert(order()[static_cast<std::size_t>(k)]);
        }
        return set_selection_tracks(current, tracks, from, items());
    }

    selection operator()(const select_timeline_item_action& act) const
    {
        const std::size_t i = item_index_checked(items(), act.index);
        const auto tracks = track_selection(current);
        const auto start = item_start(items(), i);
        return time_selection{tracks, start, item_end(items(), i), start,
                              selected_tracks_anchor(a, tracks)};
    }

    // Grows the range to the union of the current extent and the item; it never shrinks. A
    // selection of 4 s to 10 s and an item of 12 s to 16 s give 4 s to 16 s. An outer edge of the
    // old range is kept as the same position, and the anchor moves to the new start.
    selection operator()(const select_timeline_item_extend_action& act) const
    {
        const auto [p0, p1] = time_pos_range(items(), current);
        const std::size_t i = item_index_checked(items(), act.index);
        const auto tracks = track_selection(current);
        const auto& item = items()[i];
        const time_pos start = p0.to_seconds(items()) < item.start ? p0 : item_start(items(), i);
        const time_pos end = p1.to_seconds(items()) > item.end ? p1 : item_end(items(), i);
        return time_selection{tracks, start, end, start, selected_tracks_anchor(a, tracks)};
    }

    // Both indices are checked before anything is built. Equal indices give the same result as
    // selecting that one item.
    selection operator()(const select_timeline_items_action& act) const
    {
        const std::size_t first = item_index_checked(items(), act.first);
        const std::size_t last = item_index_checked(items(), act.last);
        const auto tracks = track_selection(current);
        const auto start = item_start(items(), first);
        return time_selection{tracks, start, item_end(items(), last), start,
                              selected_tracks_anchor(a, tracks)};
    }

    selection operator()(const update_selection_action&) const
    {
        return fix_selection(a, state, current);
    }

    // Only region selections are affected, since their picks carry a track's place in the order;
    // others come back unchanged.
    selection operator()(const update_region_selection_track_order_action&) const
    {
        if (const auto* r = std::get_if<region_selection>(&current)) {
            return fix_region_selection_tracks(a, *r);
        }
        return current;
    }
};

} // namespace

// Cursors and time selections keep their positions. A region selection can't take a free choice of
// tracks, so it gives up its picks and becomes the time range they span, anchored at its start, or
// a cursor there when that span is 0.001 s or less.
selection set_selection_tracks(selection sel, track_id_set tracks, std::int64_t track_anchor,
                               const timeline_items& items)
{
    return std::visit(
        overloaded{
            [&](cursor c) -> selection {
                c.tracks = std::move(tracks);
                return c;
            },
            [&](time_selection t) -> selection {
                t.tracks = std::move(tracks);
                t.track_anchor = track_anchor;
                return t;
            },
            [&](const region_selection& r) -> selection {
                const auto [p0, p1] = time_pos_range(items, r);
                if ((p1.to_seconds(items) - p0.to_seconds(items)).count() > min_range_seconds) {
                    return time_selection{std::move(tracks), p0, p1, p0, track_anchor};
                }
                return cursor{std::move(tracks), p0, track_anchor};
            },
        },
        std::move(sel));
}

selection update(selection sel, selection_action action, const arrangement& a,
                 const timeline_state& state, const view_state& view)
{
    // The references in the visitor stay valid because the visit ends before this function
    // returns.
    return std::visit(selection_updater{std::move(sel), a, state, view}, action);
}

} // namespace osr::model
