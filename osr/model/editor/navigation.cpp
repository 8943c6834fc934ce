/*
 * Steps a selection to the neighbouring track or to the neighbouring stop in time, a stop being a
 * region edge on the selected tracks or a section boundary. Plain steps give a single track or a
 * cursor, while extending steps grow or shrink the selection around its track or time anchor.
 * Region selections are first reduced to their tracks and time range, and an extending step then
 * runs again on that time selection. Track steps need a non-empty track order; position steps rest
 * on `next_stop` and `previous_stop`, which search the lanes of the timeline items.
 */
#include "osr/model/editor/navigation.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/timeline/queries.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace osr::model {

namespace {

using detail::overloaded;

// Within this many beats of an edge a position counts as lying on it.
constexpr double edge_margin_beats = 0.01;

// Positions in different items are compared in seconds, since their beats count from different
// starts.
double secs(const timeline_items& items, const time_pos& p)
{
    return p.to_seconds(items).count();
}

// `i` must be a valid item index, here and in `end_of`.
time_pos start_of(const timeline_items& items, std::size_t i)
{
    return time_pos::section_begin(items[i], i, audio::beats_t{0.0});
}

time_pos end_of(const timeline_items& items, std::size_t i)
{
    return time_pos::section_end(items[i], i);
}

// 0.01 beat in seconds at the tempo of the position's item.
double margin_seconds(const timeline_items& items, const time_pos& p)
{
    // A position past the last item has no tempo, so it gets no margin.
    if (p.index >= items.size()) {
        return 0.0;
    }
    // At 120 bpm this is 0.01 / 120 * 60 = 0.005 s.
    return edge_margin_beats / items[p.index].bpm * 60.0;
}

timeline_items_iterator item_it(const timeline_items& items, std::size_t k)
{
    return items.begin() + static_cast<std::ptrdiff_t>(k);
}

// The first region edge on track `t` after `r`, from item `i` on.
time_pos next_edge(const timeline_items& items, const uuid_for<track>& t, const time_pos& r,
                   std::size_t i)
{
    // The margin keeps an edge at `r` itself from being found again, which would stop the step
    // from advancing.
    const audio::beats_t after = r.beats + audio::beats_t{edge_margin_beats};
    for (std::size_t k = i; k < items.size(); ++k) {
        const auto& item = items[k];
        const lane* regions = item.regions.find(t);
        // A track without a lane here, or without a region further on, is looked for in the next
        // item.
        if (regions == nullptr) {
            continue;
        }
        const auto x = region_after(*regions, after, item.bpm);
        if (x == regions->end()) {
            continue;
        }
        const auto [s, e] = timeline_region_range(item_it(items, k), *regions, x);
        // For a region from 4 to 8, beat 2 leads to its start at 4; from beat 4 the limit is 4.01,
        // so the start is passed over and the step goes to 8.
        if (s.beats > after) {
            return s;
        }
        if (e.beats < item.beats) {
            return e;
        }
        // A region reaching the item's end yields the item's own end position, the value
        // `next_stop` compares with to see that it is at a boundary.
        return end_of(items, k);
    }
    return end_of(items, items.size() - 1);
}

time_pos next_stop_on_tracks(const timeline_items& items, const track_id_set& tracks,
                             const time_pos& r, std::size_t i)
{
    time_pos best = end_of(items, items.size() - 1);
    for (const auto& t : tracks) {
        // Caps the step at the end of item `i`; an edge later than that loses the comparison
        // below, so a step does not skip a section boundary.
        if (secs(items, best) > items[i].end.count()) {
            best = end_of(items, i);
        }
        const time_pos e = next_edge(items, t, r, i);
        // On equal times the region edge replaces the boundary.
        if (secs(items, e) <= secs(items, best)) {
            best = e;
        }
    }
    return best;
}

// The last region edge on track `t` before `r`, from item `i` back.
time_pos previous_edge(const timeline_items& items, const uuid_for<track>& t, const time_pos& r,
                       std::size_t i)
{
    audio::beats_t b = r.beats;
    // The loop has no end condition because `k` is unsigned; each path through the body returns at
    // item 0, before `k - 1` could wrap around.
    for (std::size_t k = i;; --k) {
        const auto& item = items[k];
        if (const lane* regions = item.regions.find(t)) {
            const audio::beats_t v = b - audio::beats_t{edge_margin_beats};
            // The clamp keeps the lookup from using a negative beat when `b` lies within the
            // margin of the item's start.
            const auto x = region_before(*regions, std::max(v, audio::beats_t{0.0}));
            if (x != regions->end()) {
                const auto [s, e] = timeline_region_range(item_it(items, k), *regions, x);
                // For a region from 4 to 8, beat 10 leads to its end at 8. From beat 8 the limit
                // is 7.99, the end is no longer before it, and the step goes to the start at 4.
                return e.beats >= v ? s : e;
            }
            if (k == 0) {
                return time_pos{};
            }
        } else if (k == 0) {
            return time_pos{};
        }
        // An earlier item is searched from its own end, whether or not this
        // one had a lane for the track.
        b = items[k - 1].beats;
    }
}

// Signed, so that row arithmetic such as `first - 1` can go below zero before it is clamped.
std::int64_t track_count(const arrangement& a)
{
    return static_cast<std::int64_t>(a.track_order.size());
}

// `i` must lie from 0 to the track count less one; the cast would turn a negative row into a huge
// index.
const uuid_for<track>& order_at(const arrangement& a, std::int64_t i)
{
    return a.track_order[static_cast<std::size_t>(i)];
}

// The rows a track set spans and the tracks next to them. At the top or bottom of the order the
// neighbour is the edge track itself, so a step there stays put.
struct track_rows
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    uuid_for<track> above;
    uuid_for<track> below;
};

// Requires a non-empty track order.
track_rows rows_of(const arrangement& a, const track_id_set& tracks)
{
    track_rows rows;
    std::tie(rows.first, rows.last) = track_selection_range(a.track_order, tracks);
    // With no tracks, a step either way lands on the first track.
    if (tracks.empty()) {
        rows.above = rows.below = order_at(a, 0);
        return rows;
    }
    const auto& u = order_at(a, rows.first);
    // In the order A, B, C, D the set {B, C} has `above` A and `below` D, while {A} has A as its
    // own `above`.
    const std::int64_t p = find_track(a, u);
    rows.above = p >= 1 ? order_at(a, p - 1) : u;
    const auto& w = order_at(a, rows.last);
    const std::int64_t q = find_track(a, w);
    rows.below = q >= 0 && q + 1 < track_count(a) ? order_at(a, q + 1) : w;
    return rows;
}

track_id_set single(const uuid_for<track>& id)
{
    return track_id_set{}.insert(id);
}

// The extend-on track step up of a track set anchored at `anchor`.
track_id_set extend_up(const arrangement& a, track_id_set tracks, std::int64_t anchor)
{
    const auto rows = rows_of(a, tracks);
    // The set reaches below its anchor, so going up shrinks it from the bottom. With the order A,
    // B, C, D and the anchor on B, {B, C} becomes {B}, and the next step takes the branch below
    // and gives {A, B}.
    if (anchor < rows.last) {
        return tracks.erase(order_at(a, rows.last));
    }
    if (anchor == rows.last) {
        return tracks.insert(rows.above);
    }
    // An anchor below the last selected row leaves the set unchanged.
    return tracks;
}

track_id_set extend_down(const arrangement& a, track_id_set tracks, std::int64_t anchor)
{
    const auto rows = rows_of(a, tracks);
    // Grows downwards when the set reaches below the anchor or consists of the anchor row alone.
    // With the order A, B, C, D and the anchor on C, {B, C} first shrinks to {C} in the branch
    // below, and then becomes {C, D}.
    if (anchor < rows.last || (anchor == rows.last && rows.first == anchor)) {
        return tracks.insert(rows.below);
    }
    if (anchor == rows.last) {
        return tracks.erase(order_at(a, rows.first));
    }
    return tracks;
}

} // namespace

time_pos next_stop(const arrangement&, const timeline_state& state, const track_id_set& tracks,
                   const time_pos& r, std::size_t i)
{
    const auto& items = state.items;
    const std::size_t n = items.size();
    // A position outside the timeline has no next stop and stays where it is.
    if (i >= n) {
        return r;
    }
    const bool last_item = i + 1 == n;
    // Without tracks the stops are the item ends; from the end of one item the step goes to the
    // end of the next.
    if (tracks.empty()) {
        if (r == end_of(items, i) && !last_item) {
            return end_of(items, i + 1);
        }
        return end_of(items, i);
    }
    const time_pos best = next_stop_on_tracks(items, tracks, r, i);
    // At the end of an item the capped search returns `r` itself, so it is repeated from the start
    // of the next item. On the last item the position stays at the end.
    if (best == r && !last_item && r == end_of(items, i)) {
        return next_stop_on_tracks(items, tracks, start_of(items, i + 1), i + 1);
    }
    return best;
}

time_pos previous_stop(const arrangement& a, const timeline_state& state,
                       const track_id_set& tracks, const time_pos& r, std::size_t i)
{
    const auto& items = state.items;
    const std::size_t n = items.size();
    if (n == 0) {
        return r;
    }
    // An index past the end searches back from the last item.
    i = std::min(i, n - 1);
    const double r_secs = secs(items, r);
    if (tracks.empty()) {
        if (i == 0) {
            return start_of(items, 0);
        }
        const auto& p = items[i - 1];
        // At the boundary the step goes to the start of the previous item; from inside the item it
        // goes to the boundary first, written as the end of the previous item.
        if (r_secs == p.end.count()) {
            return time_pos{p.section_id, i - 1, audio::beats_t{0.0}};
        }
        return time_pos{p.section_id, i - 1, audio::beats_t{a.sections[p.section_id].duration}};
    }

    std::vector<time_pos> edges;
    for (const auto& t : tracks) {
        // One candidate for each track; `tracks` is not empty here, so neither is `edges`.
        edges.push_back(previous_edge(items, t, r, i));
    }

    if (i > 0 && r_secs == items[i].start.count()) {
        // At the start of its item: the latest edge inside the item before.
        std::optional<time_pos> latest;
        for (const auto& f : edges) {
            // Edges at or before the start of the previous item count as that start, so the step
            // crosses one section at most.
            const time_pos c =
                secs(items, f) > items[i - 1].start.count() ? f : start_of(items, i - 1);
            if (!latest || secs(items, c) > secs(items, *latest)) {
                latest = c;
            }
        }
        // Set for certain, because the loop ran at least once.
        return *latest;
    }

    time_pos best;
    for (const auto& f : edges) {
        const time_pos g = i > 0 ? end_of(items, i - 1) : start_of(items, 0);
        // Keeps the latest edge, but nothing earlier than the start of item `i`. If the item
        // starts at 8 s, edges at 5 s and 11 s give 11 s, while edges at 5 s and 6 s give the
        // boundary at 8 s.
        const time_pos chosen = items[i].start.count() > secs(items, best) ? g : best;
        best = secs(items, chosen) > secs(items, f) ? chosen : f;
    }
    return best;
}

selection move_to_previous_track(const arrangement& a, const timeline_state& state, selection sel,
                                 bool extend)
{
    // `rows_of` reads the first track of the order, so an empty order must return here.
    if (a.track_order.empty()) {
        return sel;
    }
    const auto& items = state.items;
    return std::visit(
        overloaded{
            [&](cursor c) -> selection {
                // Extending changes the track set and keeps the anchor, so that later steps can
                // shrink the set back to it.
                if (extend) {
                    c.tracks = extend_up(a, c.tracks, c.track_anchor);
                    return c;
                }
                const auto rows = rows_of(a, c.tracks);
                // The anchor follows the cursor to its new row; from row 0 it stays at 0.
                return cursor{single(rows.above), c.time,
                              std::max<std::int64_t>(rows.first - 1, 0)};
            },
            [&](time_selection t) -> selection {
                if (extend) {
                    t.tracks = extend_up(a, t.tracks, t.track_anchor);
                    return t;
                }
                const auto rows = rows_of(a, t.tracks);
                t.tracks = single(rows.above);
                t.track_anchor = std::max<std::int64_t>(rows.first - 1, 0);
                return t;
            },
            [&](const region_selection& r) -> selection {
                const auto tracks = track_selection(r);
                const auto [ps, pe] = time_pos_range(items, r);
                if (extend) {
                    // Anchored at the last track, so that the step up adds the track above instead
                    // of dropping one.
                    return move_to_previous_track(
                        a, state, time_selection{tracks, ps, pe, ps, find_last_track(a, tracks)},
                        true);
                }
                const auto rows = rows_of(a, tracks);
                return time_selection{single(rows.above), ps, pe, ps,
                                      std::max<std::int64_t>(rows.first - 1, 0)};
            },
        },
        std::move(sel));
}

selection move_to_next_track(const arrangement& a, const timeline_state& state, selection sel,
                             bool extend)
{
    if (a.track_order.empty()) {
        return sel;
    }
    const auto& items = state.items;
    const std::int64_t count = track_count(a);
    // A selection without tracks steps onto the first track.
    const auto anchor_below = [&](const track_id_set& tracks, const track_rows& rows) {
        return tracks.empty() ? std::int64_t{0} : std::min(rows.last + 1, count - 1);
    };
    return std::visit(
        overloaded{
            [&](cursor c) -> selection {
                if (extend) {
                    c.tracks = extend_down(a, c.tracks, c.track_anchor);
                    return c;
                }
                const auto rows = rows_of(a, c.tracks);
                return cursor{single(rows.below), c.time, anchor_below(c.tracks, rows)};
            },
            [&](time_selection t) -> selection {
                if (extend) {
                    t.tracks = extend_down(a, t.tracks, t.track_anchor);
                    return t;
                }
                const auto rows = rows_of(a, t.tracks);
                // Must come before `tracks` is replaced: the helper checks whether the old set was
                // empty.
                t.track_anchor = anchor_below(t.tracks, rows);
                t.tracks = single(rows.below);
                return t;
            },
            [&](const region_selection& r) -> selection {
                const auto tracks = track_selection(r);
                const auto [ps, pe] = time_pos_range(items, r);
                if (extend) {
                    // Anchored at the first track, so that the step down adds the track below.
                    return move_to_next_track(
                        a, state, time_selection{tracks, ps, pe, ps, find_first_track(a, tracks)},
                        true);
                }
                const auto rows = rows_of(a, tracks);
                return time_selection{single(rows.below), ps, pe, ps, anchor_below(tracks, rows)};
            },
        },
        std::move(sel));
}

selection move_to_next_position(const arrangement& a, const timeline_state& state, selection sel,
                                bool extend)
{
    const auto& items = state.items;
    const std::size_t n = items.size();
    return std::visit(
        overloaded{
            [&](const cursor& c) -> selection {
                const time_pos& pe = c.time;
                if (pe.index >= n) {
                    return c;
                }
                const time_pos x = next_stop(a, state, c.tracks, pe, pe.index);
                if (extend) {
                    // The cursor's old time becomes the fixed end of the new time selection.
                    return time_selection{c.tracks, c.time, x, c.time, c.track_anchor};
                }
                return cursor{c.tracks, x, c.track_anchor};
            },
            [&](time_selection t) -> selection {
                // A plain step collapses the selection to its end without searching for a further
                // stop.
                if (!extend) {
                    return cursor{t.tracks, t.end, t.track_anchor};
                }
                // The anchor lies at the start, so the end is the moving side and the selection
                // grows.
                if (secs(items, t.time_anchor) <= secs(items, t.start)) {
                    if (t.end.index < n) {
                        t.end = next_stop(a, state, t.tracks, t.end, t.end.index);
                    }
                    return t;
                }
                if (t.start.index >= n) {
                    return t;
                }
                const time_pos x = next_stop(a, state, t.tracks, t.start, t.start.index);
                // The start has reached the anchor or lies within 0.01 beat of it, so the
                // selection collapses to a cursor there. With the anchor at 8 s and 120 bpm, a
                // start of 7.996 s is already enough. Without this check the start could pass the
                // anchor.
                if (secs(items, x) + margin_seconds(items, x) >= secs(items, t.time_anchor)) {
                    return cursor{t.tracks, t.time_anchor, t.track_anchor};
                }
                t.start = x;
                return t;
            },
            [&](const region_selection& r) -> selection {
                const auto tracks = track_selection(r);
                const auto [ps, pe] = time_pos_range(items, r);
                const std::int64_t anchor = find_first_track(a, tracks);
                if (extend) {
                    // Anchored at the start of the range, so that the end is the side that moves.
                    return move_to_next_position(a, state,
                                                 time_selection{tracks, ps, pe, ps, anchor}, true);
                }
                return cursor{tracks, pe, anchor};
            },
        },
        std::move(sel));
}

selection move_to_previous_position(const arrangement& a, const timeline_state& state,
                                    selection sel, bool extend)
{
    const auto& items = state.items;
    const std::size_t n = items.size();
    return std::visit(
        overloaded{
            [&](const cursor& c) -> selection {
                if (n == 0) {
                    return c;
                }
                const time_pos& ps = c.time;
                // A cursor past the last item steps back from that item, whereas the forward step
                // leaves it where it is.
                const time_pos x = previous_stop(a, state, c.tracks, ps, std::min(ps.index, n - 1));
                if (extend) {
                    return time_selection{c.tracks, x, c.time, c.time, c.track_anchor};
                }
                return cursor{c.tracks, x, c.track_anchor};
            },
            [&](time_selection t) -> selection {
                if (!extend) {
                    return cursor{t.tracks, t.start, t.track_anchor};
                }
                // The start lies before the anchor, so it is the moving side and the selection
                // grows to the left. With the start on the anchor, the end is moved back below.
                if (secs(items, t.start) < secs(items, t.time_anchor)) {
                    if (t.start.index < n) {
                        t.start = previous_stop(a, state, t.tracks, t.start, t.start.index);
                    }
                    return t;
                }
                std::size_t index = t.end.index;
                // An end past the timeline is searched for from the last item, provided the start
                // still lies on an item.
                if (index >= n) {
                    if (t.start.index >= n) {
                        return t;
                    }
                    index = n - 1;
                }
                const time_pos x = previous_stop(a, state, t.tracks, t.end, index);
                // The mirror of the forward case: an end that comes within 0.01 beat of the
                // anchor, or passes it, leaves a cursor at the anchor.
                if (secs(items, t.time_anchor) >= secs(items, x) - margin_seconds(items, x)) {
                    return cursor{t.tracks, t.time_anchor, t.track_anchor};
                }
                t.end = x;
                return t;
            },
            [&](const region_selection& r) -> selection {
                const auto tracks = track_selection(r);
                const auto [ps, pe] = time_pos_range(items, r);
                const std::int64_t anchor = find_first_track(a, tracks);
                if (extend) {
                    // Anchored at the end of the range, so that the start is the side that moves
                    // back.
                    return move_to_previous_position(
                        a, state, time_selection{tracks, ps, pe, pe, anchor}, true);
                }
                return cursor{tracks, ps, anchor};
            },
        },
        std::move(sel));
}

} // namespace osr::model
