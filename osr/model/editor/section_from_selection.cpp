/*
 * Makes a new section out of what the editor has selected and puts it on the timeline behind the
 * item in which the selection ends. The public function copies the selected regions, by time or
 * pick by pick, and hands the copy with its time range to from_copy. That function enters the
 * section in the tables, the current form, the section order and both timelines, and only then
 * places the copied regions, which are laid out against the synced timeline. The selection finally
 * moves onto the new material; a cursor changes nothing.
 */
#include "osr/model/arrangement/forms.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/edit_sections.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/model/editor/track_moves.hpp"
#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

constexpr double min_length_seconds = 0.5;

result from_copy(arrangement a, editor e, const regions_copy& copy, seconds start, seconds end)
{
    const auto id = util::random_uuid<section>(a.generator);
    const auto name = find_new_section_name(a);
    const double d = (end - start).count();
    const auto& items = e.timeline.items;
    const auto v_it = std::partition_point(items.begin(), items.end(),
                                           [end](const timeline_item& i) { return i.end <= end; });
    // Kept from before the new item goes in: the copied picks and the shift below are counted in
    // this timeline, while e.timeline is about to change.
    const timeline_state source = e.timeline;
    // Nothing orders the ends of a time selection, so a reversed range has a negative `d` and
    // stops here too.
    if (d < min_length_seconds || items.empty()) {
        return {std::move(a), std::move(e)};
    }
    // An end on the border of two items belongs to the later one: with items 0 to 4 s and 4 to 8
    // s, an end at 4 s gives v = 1. An end at or past the last item's end takes the last item.
    const std::size_t v = v_it == items.end() ? items.size() - 1 : item_index(v_it);
    const auto sid = items[v].section_id;
    if (a.sections.find(sid) == nullptr) {
        util::logger()->warn("Couldn't find section with id {}", util::uuid_to_string(sid));
        return {std::move(a), std::move(e)};
    }
    section made;
    made.id = id;
    made.name = name;
    // In beats at the arrangement's tempo, as the section gets none of its own: 3 s at 120 bpm
    // make 6 beats.
    made.duration = d * a.bpm / 60.0;
    a.forms = a.forms.update_if_exists(a.current_form, [&](form f) {
        f = copy_transitions_from(std::move(f), sid, id);
        return copy_transitions_into(std::move(f), sid, id);
    });
    a.sections = a.sections.insert(std::move(made));
    const auto at = std::find(a.section_order.begin(), a.section_order.end(), sid);
    a.section_order = at == a.section_order.end()
                          ? a.section_order.push_back(id)
                          : a.section_order.insert(
                                static_cast<std::size_t>(at - a.section_order.begin()) + 1, id);
    a.timeline = update(a.timeline, add_timeline_item_action{v + 1, id}, a);
    e.timeline = update(std::move(e.timeline), sync_timeline_action{}, a);
    // The new item starts where item v ends, so a selection from 2 s with item v ending at 8 s
    // moves by 6 s.
    const seconds shift = source.items[v].end - start;
    auto [placed_a, placed] =
        place_regions(std::move(a), e, copy.regions, copy.picks, source, shift, 0);
    const auto& new_items = e.timeline.items;
    // Visits a copy, because the branches assign e.selection while they still read the alternative
    // they were given.
    std::visit(
        overloaded{
            [](const cursor&) {},
            [&](const time_selection& ts) {
                const auto tracks = move_track_selection(placed_a, ts.tracks, 0);
                const auto s =
                    time_pos::from_seconds(new_items, ts.start.to_seconds(new_items) + shift);
                const auto f =
                    time_pos::from_seconds(new_items, ts.end.to_seconds(new_items) + shift);
                e.selection = time_selection{tracks, s, f, s, find_first_track(placed_a, tracks)};
            },
            [&](const region_selection&) {
                e.selection =
                    fix_region_selection(placed_a, new_items, to_region_selection(placed));
            },
        },
        selection{e.selection});
    return {std::move(placed_a), std::move(e)};
}

} // namespace

std::pair<arrangement, editor> create_section_from_selection(arrangement a, editor e)
{
    const selection sel = e.selection;
    return std::visit(overloaded{
                          [&](const cursor&) {
                              return result{std::move(a), std::move(e)};
                          },
                          [&](const time_selection& ts) {
                              // `copied` is the arrangement handed back, which from_copy has to go
                              // on with, as `a` has been moved from.
                              auto [copy, copied] = copy_time(std::move(a), e.timeline, ts);
                              const auto [start, end] = time_range(e.timeline.items, ts);
                              return from_copy(std::move(copied), std::move(e), copy, start, end);
                          },
                          [&](const region_selection& r) {
                              const auto [start, end] = time_range(e.timeline.items, r);
                              auto [copy, copied] = copy_regions(std::move(a), r);
                              return from_copy(std::move(copied), std::move(e), copy, start, end);
                          },
                      },
                      sel);
}

} // namespace osr::model
