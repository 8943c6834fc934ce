/*
 * Applies selection edits to an arrangement and editor pair: moving or deleting what is selected,
 * selecting more regions, stretching the selection to either end of the timeline, stepping it, and
 * joining the selected sections into a path. update() moves the pair into an
 * edit_selection_updater, and std::visit picks the overload for the action; the overload changes
 * the members and moves them back out, so one updater serves one action. The handlers that select
 * regions work out where to look, gather a pick_table, and finish in select_picks. Times that must
 * be compared or shifted go through seconds, with the editor's timeline items as the scale.
 */
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/edit_selection.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/navigation.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/model/editor/track_moves.hpp"
#include "osr/model/timeline/queries.hpp"
#include "osr/model/timeline/snap.hpp"

#include <algorithm>
#include <optional>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

// Supplies the last member of the time_selection values built below. It is worked out from the
// same track set that goes into the selection, so the two agree.
std::int64_t first_track_anchor(const arrangement& a, const track_id_set& tracks)
{
    return find_first_track(a, tracks);
}

// Every region of the items that [from, to] touches, on `tracks` (all tracks
// when none are given).
pick_table pick_regions_of_items(const arrangement& a, const editor& e,
                                 const std::optional<track_id_set>& tracks, seconds from,
                                 seconds to)
{
    // Finds the touched items by two binary searches, which need the items ordered by end time.
    // With items 0-4, 4-8 and 8-12, the range 2 to 9 gives lo 0 and hi 2, so all three are used; 4
    // to 8 gives lo 1 and hi 1, so only the middle one is.
    pick_table picks;
    const auto& items = e.timeline.items;
    if (items.empty()) {
        return picks;
    }
    const auto ends_after = [&](seconds t) {
        // The comparison is <=, so an item that ends exactly at t is passed over and a time on a
        // boundary belongs to the later item.
        return item_index(std::partition_point(items.begin(), items.end(),
                                               [t](const timeline_item& i) { return i.end <= t; }));
    };
    const std::size_t lo = ends_after(from);
    // from lies at or past the end of the last item, so there is nothing to touch and items[lo]
    // would be out of range.
    if (lo == items.size()) {
        return picks;
    }
    const std::size_t hi = item_index(std::partition_point(
        items.begin(), items.end(), [to](const timeline_item& i) { return i.end < to; }));
    // A single point touches one item, the one at lo. For a real range hi can equal items.size()
    // when `to` lies past the end, hence the clamp to the last valid index.
    std::size_t last = lo;
    if (from != to && hi > lo) {
        last = std::min(hi, items.size() - 1);
    }
    for (std::size_t i = lo; i <= last; ++i) {
        const auto& item = items[i];
        const auto add = [&](std::int64_t position) {
            // The span handed over is the whole item, not [from, to], so a short time selection
            // still reaches all of the item. The table goes in and comes back, which is how picks
            // add up over tracks and items.
            picks = expand_regions_selection(a, e.timeline, position, item.start, item.end, picks);
        };
        if (tracks) {
            // An empty set differs from no set: it visits no track and gives no picks, while
            // nullopt takes the branch over the whole track order.
            for (const auto& id : *tracks) {
                const std::int64_t position = find_track(a, id);
                // A negative position marks an id that the arrangement does not have; it is
                // skipped.
                if (position >= 0) {
                    add(position);
                }
            }
        } else {
            for (std::size_t t = 0; t < a.track_order.size(); ++t) {
                add(static_cast<std::int64_t>(t));
            }
        }
    }
    return picks;
}

// Replaces the selection only when something was found. With an empty table the earlier selection
// stays, so a "select all" over an empty stretch does not lose the user's place.
result select_picks(arrangement a, editor e, const pick_table& picks)
{
    if (!picks.empty()) {
        e.selection = region_selection{picks};
    }
    return {std::move(a), std::move(e)};
}

// Owns the pair while the action runs. Handlers read and assign a and e in place, and whatever
// they hold at the return is the result.
struct edit_selection_updater
{
    arrangement a;
    editor e;

    const timeline_items& items() const { return e.timeline.items; }

    // Returns the members as they stand now, with any edits made so far, despite the name. It
    // moves them out, so it must be the last use of a and e in a handler.
    result unchanged() { return {std::move(a), std::move(e)}; }

    result operator()(const move_track_selection_action& act)
    {
        return move_track_selection(std::move(a), std::move(e), act.position);
    }

    // Lifts the material out of the arrangement, puts it back shifted in time and tracks, then
    // moves the selection by the same amounts so that it still covers the material.
    result move_time_selection(const move_selection_action& act, const time_selection& ts)
    {
        const std::int64_t track_delta = act.to_track - act.from_track;
        // The raw drag distance goes in, and the offset that comes back is the one to use from
        // here on, for the regions as well as for the new selection. Using the raw distance for
        // either would pull them apart.
        const auto [offset, snapped] =
            snap_selection(a, e.view.grid_division, e.timeline, selection{ts},
                           act.to_time - act.from_time, track_delta, act.no_snap);
        e.view.last_snap = last_snap_of(items(), snapped);
        // Copy and cut return the same pair of shapes, the material and the arrangement to place
        // it in, so the steps below need not know which one ran.
        auto [material, source] = act.copy ? copy_time(std::move(a), e.timeline, ts)
                                           : cut_time(std::move(a), e.timeline, ts);
        auto placed = place_regions(std::move(source), e, std::move(material.regions),
                                    std::move(material.picks), e.timeline, offset, track_delta);
        a = std::move(placed.first);
        // Uses the arrangement after placing, which has just been assigned to a, with the same
        // track_delta as the regions.
        const auto tracks = move_track_selection(a, ts.tracks, track_delta);
        // A time_pos is tied to the timeline items, so the offset in seconds cannot be added to it
        // directly: it is turned into seconds, shifted, and turned back. Both ends get the same
        // offset, which keeps the length in seconds.
        const auto start = time_pos::from_seconds(items(), ts.start.to_seconds(items()) + offset);
        const auto end = time_pos::from_seconds(items(), ts.end.to_seconds(items()) + offset);
        e.selection = time_selection{tracks, start, end, start, first_track_anchor(a, tracks)};
        return unchanged();
    }

    // Works on the selection carried by the action, not on e.selection. A cursor holds no
    // material, so moving it changes nothing.
    result operator()(const move_selection_action& act)
    {
        return std::visit(
            overloaded{
                [&](const cursor&) { return unchanged(); },
                [&](const time_selection& ts) { return move_time_selection(act, ts); },
                [&](const region_selection& r) {
                    return move_regions(std::move(a), std::move(e), r, act.from_time, act.to_time,
                                        act.from_track, act.to_track, act.no_snap, act.copy);
                },
            },
            act.selection);
    }

    result operator()(const delete_selection_action& act)
    {
        // Copied, because the branches move e away or assign e.selection while they still use the
        // visited alternative; a reference into e.selection would not survive that.
        const selection sel = act.selection ? *act.selection : e.selection;
        return std::visit(overloaded{
                              [&](const cursor& c) {
                                  // A cursor has no extent to delete, so deleting there means
                                  // splitting the cursor's tracks at its time.
                                  const seconds s = c.time.to_seconds(items());
                                  return split_at(std::move(a), std::move(e), c.tracks, s, true);
                              },
                              [&](const time_selection& ts) {
                                  // Only the arrangement changes here; the editor's selection
                                  // keeps its range and tracks after the content is gone.
                                  const auto [start, end] = time_range(items(), ts);
                                  a = delete_time(std::move(a), e, ts.tracks, start, end);
                                  return unchanged();
                              },
                              [&](const region_selection& r) {
                                  if (r.regions.empty()) {
                                      return unchanged();
                                  }
                                  // The selection returned by the cut replaces the editor's, also
                                  // when the regions to delete came with the action.
                                  auto cut = cut_regions(std::move(a), r, e.timeline);
                                  a = std::move(cut.arrangement);
                                  e.selection = std::move(cut.selection);
                                  return unchanged();
                              },
                          },
                          sel);
    }

    result operator()(const select_all_regions_on_current_track&)
    {
        // Keeps to the tracks of the current selection and widens only in time, to the full items
        // that its range touches.
        const auto [from, to] = time_range(items(), e.selection);
        const auto picks = pick_regions_of_items(a, e, track_selection(e.selection), from, to);
        return select_picks(std::move(a), std::move(e), picks);
    }

    result operator()(const select_all_regions_on_current_track_from_current_timeline_action&)
    {
        // Spans from the start of the first item to the end of the last, still on the selected
        // tracks only. The empty check is needed because front() and back() have no value on an
        // empty timeline.
        const seconds from = items().empty() ? seconds{0.0} : items().front().start;
        const seconds to = items().empty() ? seconds{0.0} : items().back().end;
        const auto picks = pick_regions_of_items(a, e, track_selection(e.selection), from, to);
        return select_picks(std::move(a), std::move(e), picks);
    }

    // Ignores which tracks are selected and takes the whole track order, within the items the
    // selection touches.
    result operator()(const select_all_regions_in_current_section&)
    {
        const auto picks =
            std::visit(overloaded{
                           [&](const cursor& c) {
                               const seconds s = c.time.to_seconds(items());
                               // Equal ends ask for the single item under the cursor; on a
                               // boundary that is the one starting there.
                               return pick_regions_of_items(a, e, std::nullopt, s, s);
                           },
                           [&](const time_selection& ts) {
                               const auto [from, to] = time_range(items(), ts);
                               return pick_regions_of_items(a, e, std::nullopt, from, to);
                           },
                           [&](const region_selection& r) {
                               pick_table found;
                               // Goes from the picks to their items, so the regions picked may lie
                               // in items far apart without the ones between being selected.
                               for (const auto& pick : r.regions) {
                                   // A pick may name an item that the timeline does not have; it
                                   // is skipped so that the index below stays in range.
                                   if (pick.item_index >= items().size()) {
                                       continue;
                                   }
                                   const auto& item = items()[pick.item_index];
                                   for (std::size_t t = 0; t < a.track_order.size(); ++t) {
                                       found = expand_regions_selection(
                                           a, e.timeline, static_cast<std::int64_t>(t), item.start,
                                           item.end, found);
                                   }
                               }
                               return found;
                           },
                       },
                       e.selection);
        return select_picks(std::move(a), std::move(e), picks);
    }

    // Disregards the current selection altogether. One expansion per track covers the timeline
    // from zero to the end of the last item.
    result operator()(const select_all_regions_on_current_timeline&)
    {
        const seconds end = items().empty() ? seconds{0.0} : items().back().end;
        pick_table picks;
        for (std::size_t t = 0; t < a.track_order.size(); ++t) {
            picks = expand_regions_selection(a, e.timeline, static_cast<std::int64_t>(t),
                                             seconds{0.0}, end, picks);
        }
        return select_picks(std::move(a), std::move(e), picks);
    }

    result operator()(const select_to_timeline_start&)
    {
        const time_pos zero{};
        // Keeps the end of the selection, or the cursor's time, and pulls the start to zero. The
        // visit runs on a copy, since the branches assign e.selection while reading c or ts. A
        // region selection has no range to stretch and stays.
        std::visit(overloaded{
                       [&](const cursor& c) {
                           e.selection = time_selection{c.tracks, zero, c.time, zero,
                                                        first_track_anchor(a, c.tracks)};
                       },
                       [&](const time_selection& ts) {
                           e.selection = time_selection{ts.tracks, zero, ts.end, zero,
                                                        first_track_anchor(a, ts.tracks)};
                       },
                       [](const region_selection&) {},
                   },
                   selection{e.selection});
        return unchanged();
    }

    result operator()(const select_to_timeline_end&)
    {
        // The empty check also guards the index: size() - 1 on an empty list would wrap to a huge
        // value.
        const time_pos end =
            items().empty() ? time_pos{} : time_pos::section_end(items(), items().size() - 1);
        // Mirror of the stretch to the start: the start or cursor time stays and the end moves.
        // Here too a copy is visited because e.selection is overwritten.
        std::visit(overloaded{
                       [&](const cursor& c) {
                           e.selection = time_selection{c.tracks, c.time, end, c.time,
                                                        first_track_anchor(a, c.tracks)};
                       },
                       [&](const time_selection& ts) {
                           e.selection = time_selection{ts.tracks, ts.start, end, ts.start,
                                                        first_track_anchor(a, ts.tracks)};
                       },
                       [](const region_selection&) {},
                   },
                   selection{e.selection});
        return unchanged();
    }

    result operator()(const selection_move_up_action& act)
    {
        // The arrangement is only read, to find the neighbouring track; the three handlers after
        // this one likewise change nothing but the selection.
        e.selection = move_to_previous_track(a, e.timeline, e.selection, act.extend);
        return unchanged();
    }

    result operator()(const selection_move_down_action& act)
    {
        e.selection = move_to_next_track(a, e.timeline, e.selection, act.extend);
        return unchanged();
    }

    result operator()(const selection_move_previous_action& act)
    {
        e.selection = move_to_previous_position(a, e.timeline, e.selection, act.extend);
        return unchanged();
    }

    result operator()(const selection_move_next_action& act)
    {
        e.selection = move_to_next_position(a, e.timeline, e.selection, act.extend);
        return unchanged();
    }

    result operator()(const connect_selection_action&)
    {
        // The indices count the editor's timeline items, while the ids come from the arrangement's
        // timeline, so the two must line up for the right sections to be joined.
        const auto indices = sorted_section_selection(e.selection, e.timeline);
        const auto& ids = a.timeline.ids;
        persist::flex_vector<uuid_for<section>> path;
        for (const std::size_t i : indices) {
            // Items past the arrangement's own timeline name no section of it.
            if (i < ids.size()) {
                // push_back returns a new vector and leaves the old one alone, so the result has
                // to be assigned.
                path = path.push_back(ids[i]);
            }
        }
        // Joins neighbours in the list, not in the timeline: with items 0 and 2 selected, section
        // 0 is linked straight to section 2. Fewer than two ids link nothing.
        a = make_path_in_graph_for_sections(std::move(a), path);
        return unchanged();
    }
};

} // namespace

std::pair<arrangement, editor> update(arrangement a, editor e, edit_selection_action action)
{
    return std::visit(edit_selection_updater{std::move(a), std::move(e)}, action.value);
}

} // namespace osr::model
