/*
 * Scrolls the editor's view after an edit by comparing where the selection was with where it is
 * now. Both selections are reduced to a span of tracks, start and end, and the parts of the span
 * that changed decide which edge the view follows. Time drives the horizontal offset and track
 * rows drive the vertical one, independently of each other. An edge already inside the viewport
 * causes no scrolling, and neither offset is scrolled below 0.
 */
#include "osr/model/editor/keep_in_view.hpp"

#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace osr::model {

namespace {

using detail::overloaded;

// Distance kept between the edge scrolled to and the side of the viewport.
constexpr double margin_x = 48.0; // pixels

seconds pick_seconds(const timeline_items& items, std::size_t index, audio::beats_t beats)
{
    return time_pos{{}, index, beats}.to_seconds(items);
}

// Amount to scroll by for the edges at xs and xe when both may have moved.
double both_ends(double xs, double xe, double width)
{
    // With width 1000, edges at -300 and -100 give -348, which puts the start at 48. A span wider
    // than the viewport shows its nearer edge instead: -1500 and -100 give -1052, which puts the
    // end at 952.
    if (xs < 0.0 && xe < 0.0) {
        return xe - xs > width ? xe - width + margin_x : xs - margin_x;
    }
    // The mirror case: edges at 1200 and 1500 give 548, so the end lands at 952; with the end at
    // 2500 the span is too wide and 1152 puts the start at 48.
    if (xs > width && xe > width) {
        return xe - xs > width ? xs - margin_x : xe - width + margin_x;
    }
    // One edge is visible, or the span covers the whole viewport.
    return 0.0;
}

// Amount to scroll by for one edge at x; the start edge is tried against the
// left side first, the end edge against the right side.
double one_end(double x, double width, bool start)
{
    // With width 1000, x = -20 gives -68 and lands at 48, while x = 1010 gives 58 and lands at
    // 952.
    if (start) {
        return x < 0.0 ? x - margin_x : (x > width ? x - width + margin_x : 0.0);
    }
    return x > width ? x - width + margin_x : (x < 0.0 ? x - margin_x : 0.0);
}

} // namespace

seconds time_start(const timeline_items& items, const selection& sel)
{
    return std::visit(overloaded{
                          [&](const cursor& c) { return c.time.to_seconds(items); },
                          [&](const time_selection& t) { return t.start.to_seconds(items); },
                          [&](const region_selection& r) {
                              // Without this the search below would return its starting value, the
                              // largest double.
                              if (r.regions.empty()) {
                                  return seconds{0.0};
                              }
                              auto best = seconds{std::numeric_limits<double>::max()};
                              for (const auto& p : r.regions) {
                                  best = std::min(best, pick_seconds(items, p.item_index, p.start));
                              }
                              return best;
                          },
                      },
                      sel);
}

seconds time_end(const timeline_items& items, const selection& sel)
{
    return std::visit(overloaded{
                          [&](const cursor& c) { return c.time.to_seconds(items); },
                          [&](const time_selection& t) { return t.end.to_seconds(items); },
                          [&](const region_selection& r) {
                              seconds best{0.0};
                              for (const auto& p : r.regions) {
                                  best = std::max(best, pick_seconds(items, p.item_index, p.end));
                              }
                              return best;
                          },
                      },
                      sel);
}

namespace {

// The selection's tracks and times; a large region selection is walked once
// for all three.
struct selection_span
{
    track_id_set tracks;
    double start = 0.0;
    double end = 0.0;
};

// The start and tempo of each item, read once when the picks outnumber the
// items: looking an item up by index costs more than the pick's arithmetic.
class item_times
{
public:
    // Fills the table when there are at least as many picks as items; otherwise it stays empty and
    // `at` looks each item up. Keeps a reference, so `items` must outlive this object.
    item_times(const timeline_items& items, std::size_t picks) : items_(items)
    {
        if (items.size() <= picks) {
            times_.reserve(items.size());
            for (const auto& item : items) {
                times_.push_back({item.start.count(), item.bpm});
            }
        }
    }

    // As time_pos::to_seconds gives it.
    seconds at(std::size_t index, audio::beats_t beats) const
    {
        // An empty table beside non-empty items means that it was not filled.
        if (times_.empty() && !items_.empty()) {
            return pick_seconds(items_, index, beats);
        }
        if (index >= times_.size()) {
            return seconds{0.0};
        }
        const auto& [start, bpm] = times_[index];
        // Beat 8 at 120 bpm in an item starting at 10 s is 8 / 120 * 60 + 10 = 14 s.
        return seconds{beats.count() / bpm * 60.0 + start};
    }

private:
    const timeline_items& items_;
    std::vector<std::pair<double, double>> times_;
};

selection_span span_of(const timeline_items& items, const selection& sel)
{
    const auto* r = std::get_if<region_selection>(&sel);
    if (r == nullptr) {
        return {track_selection(sel), time_start(items, sel).count(), time_end(items, sel).count()};
    }
    // Many picks share a few tracks: each track goes into the set once, in
    // the order the picks first name it.
    detail::first_tracks first;
    // The transient set is changed in place, so the result of `insert` can be ignored; it is
    // frozen again on return.
    auto tracks = track_id_set{}.transient();
    const item_times times(items, r->regions.size());
    auto start = seconds{std::numeric_limits<double>::max()};
    seconds end{0.0};
    for (const auto& p : r->regions) {
        if (first(p)) {
            tracks.insert(p.track_id);
        }
        start = std::min(start, times.at(p.item_index, p.start));
        end = std::max(end, times.at(p.item_index, p.end));
    }
    // No pick lowered the start from its initial maximum; 0 matches what `time_start` gives.
    if (r->regions.empty()) {
        start = seconds{0.0};
    }
    return {std::move(tracks).persistent(), start.count(), end.count()};
}

// Whether every pick reads the same times in both: a pick's time depends
// only on its item's start and tempo.
bool same_pick_times(const timeline_items& a, const timeline_items& b)
{
    // Looks at all items, picked or not. A needless false just costs a second walk over the old
    // selection.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].start != b[k].start || a[k].bpm != b[k].bpm) {
            return false;
        }
    }
    return true;
}

} // namespace

editor keep_selection_and_tracks_in_view(editor e, const editor& old_e, const arrangement& a,
                                         const arrangement& old_a, float zoom, double width,
                                         double height)
{
    const auto now = span_of(e.timeline.items, e.selection);
    // An edit that kept the selection and the times (a toggle) walks it once.
    const bool same_selection = e.selection == old_e.selection;
    // The picks alone are not enough: a tempo change moves the times of an unchanged selection,
    // and the old span must then be computed from the old items.
    const bool same_span =
        same_selection && same_pick_times(e.timeline.items, old_e.timeline.items);
    const auto before = same_span ? now : span_of(old_e.timeline.items, old_e.selection);
    const auto& tracks = now.tracks;
    // Each row range is taken in its own arrangement's track order, so reordering tracks can count
    // as a move.
    const auto [first, last] = track_selection_range(a.track_order, tracks);
    const auto [old_first, old_last] = track_selection_range(old_a.track_order, before.tracks);

    const double s = now.start;
    const double end = now.end;
    const double old_s = before.start;
    const double old_end = before.end;
    const bool start_changed = s != old_s;
    const bool end_changed = end != old_end;

    // Adding sections without moving the selection in time leaves the view as it is, vertically
    // too.
    if (!start_changed && !end_changed && a.timeline.ids.size() > old_a.timeline.ids.size()) {
        return e;
    }

    auto& view = e.view;
    // Times that shift under an unchanged selection do not scroll horizontally.
    if (!same_selection) {
        const bool timeline_changed = a.timeline != old_a.timeline;
        const double xs = s * view.pixels_per_s - view.offset_x;
        const double xe = end * view.pixels_per_s - view.offset_x;
        const double by = std::visit(
            overloaded{
                [&](const cursor& c) {
                    // A cursor at time 0 without tracks does not pull the view back.
                    return s != 0.0 || !c.tracks.empty() ? one_end(xs, width, false) : 0.0;
                },
                [&](const time_selection&) {
                    // When one edge moved, the view follows that edge, so extending a selection
                    // keeps the moving side visible. When both moved or the timeline differs, the
                    // span is treated as a whole.
                    if ((start_changed && end_changed) || timeline_changed) {
                        return both_ends(xs, xe, width);
                    }
                    if (start_changed) {
                        return one_end(xs, width, true);
                    }
                    if (end_changed) {
                        return one_end(xe, width, false);
                    }
                    return 0.0;
                },
                [&](const region_selection&) {
                    return start_changed || end_changed ? both_ends(xs, xe, width) : 0.0;
                },
            },
            e.selection);
        if (by != 0.0) {
            // The clamp can use up the margin: at offset 30 an edge at -20 asks for -68, the
            // offset stops at 0 and the edge lands at 10.
            view.offset_x = std::max(0.0, view.offset_x + by);
        }
    }

    if ((first != old_first || last != old_last) && !tracks.empty()) {
        const double h = std::round(16.0 * static_cast<double>(zoom) * view.track_height_em);
        const double top = static_cast<double>(first) * h - view.offset_y;
        const double bottom = static_cast<double>(last + 1) * h - view.offset_y;
        // A third of a row is left as margin, so part of the neighbouring row shows.
        const double m = h / 3.0;
        double by = 0.0;
        // As with time, the row edge that moved is followed. With rows 60 high, a viewport of 600
        // and offset 0, a selection that grows down to row 10 has its bottom at 660 and scrolls by
        // 660 - 600 + 20 = 80.
        if (first != old_first && last != old_last) {
            by = top < 0.0 ? top - m : (bottom > height ? bottom - height + m : 0.0);
        } else if (first != old_first) {
            by = top < 0.0 ? top - m : (top > height ? top - height + m : 0.0);
        } else {
            by = bottom > height ? bottom - height + m : (bottom < 0.0 ? bottom - m : 0.0);
        }
        if (by != 0.0) {
            view.offset_y = std::max(0.0, view.offset_y + by);
        }
    }
    return e;
}

} // namespace osr::model
