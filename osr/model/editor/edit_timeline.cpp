/*
 * Carries out edits on the timeline as a whole: cutting selected regions at section ends, linking
 * the sections into a path, adding or replacing an item and selecting it, and changing a section's
 * length. update() dispatches on the action; split_by_sections finds the picked regions and hands
 * them one by one to split_region_at_section_end, which follows the rest from item to item. Items
 * refer to sections by id, and one section can stand in several items, so an edit to it shows
 * wherever it is used. Start times and section lengths are in beats, while region durations, fades
 * and buffer positions are in seconds, hence the conversions by bpm / 60.
 */
#include "osr/model/editor/edit_timeline.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/forms.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <stdexcept>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

result split_by_sections(arrangement a, editor e)
{
    // Only a region selection says which regions to cut; a cursor, a time selection or an empty
    // table leaves the pair as it was. The pointer looks into e, so e must not be moved before the
    // loop is done.
    const auto* sel = std::get_if<region_selection>(&e.selection);
    if (sel == nullptr || sel->regions.empty()) {
        return {std::move(a), std::move(e)};
    }
    const auto& items = e.timeline.items;
    for (const std::size_t i : sorted_section_selection(e.selection, e.timeline)) {
        if (i >= items.size()) {
            throw std::out_of_range("index out of range");
        }
        for (const auto& o : items[i].overhangs) {
            // The item's list holds the tails of earlier items too; only its
            // own are its regions.
            if (o.item_index != i) {
                continue;
            }
            for (const auto& [t, r] : o.regions) {
                // Picks are keyed by region id and item index together, so a region whose section
                // stands in several items counts only for the item where it was picked.
                if (sel->regions.find({r.id, i}) != nullptr) {
                    a = split_region_at_section_end(std::move(a), e.timeline, i, t, r);
                }
            }
        }
    }
    return {std::move(a), std::move(e)};
}

result change_duration(arrangement a, editor e, const change_timeline_section_duration_action& act)
{
    const auto& items = e.timeline.items;
    if (act.index >= items.size()) {
        throw std::out_of_range("index out of range");
    }
    // A length the arrangement refuses changes nothing, the view included.
    if (!is_valid_duration(act.duration)) {
        return {std::move(a), std::move(e)};
    }
    const auto& item = items[act.index];
    const auto s = item.section_id;
    // Read before the update below, which overwrites it; the view shift needs the difference.
    const double old = a.sections.at(s).duration;
    a = update(std::move(a), section_pair_action{s, change_section_duration_action{act.duration}});
    // Earlier items of the same section change length too and push this item along. Counting them
    // tells how far it moves.
    std::size_t count = 0;
    for (std::size_t k = 0; k < act.index; ++k) {
        count += items[k].section_id == s ? 1 : 0;
    }
    // Scrolls by the distance the item moved, so that it stays put on screen. Going from 16 to 20
    // beats at 120 bpm adds 2 s per earlier occurrence; with two of them and 50 pixels per second
    // the shift is 200 pixels.
    const double shift =
        static_cast<double>(count) * ((act.duration - old) / item.bpm * 60.0) * e.view.pixels_per_s;
    // Shortening gives a negative shift, and the clamp keeps the view from scrolling to before the
    // start.
    e.view.offset_x = std::max(0.0, e.view.offset_x + shift);
    return {std::move(a), std::move(e)};
}

} // namespace

arrangement split_region_at_section_end(arrangement a, const timeline_state& timeline,
                                        std::size_t index, uuid_for<track> t, region r)
{
    const auto& items = timeline.items;
    // The last item has no next section to take the rest. The test adds to index instead of
    // subtracting from size(), which would wrap on an empty list.
    if (index + 1 >= items.size()) {
        return a;
    }
    const auto& item = items[index];
    const double bpm = item.bpm;
    // Section length in beats, from the item's seconds: 8 s at 120 bpm is 16 beats.
    const double length = (item.end - item.start).count() * bpm / 60.0;
    if (r.start_time >= length) {
        return a; // not part of its section's time: no rest either
    }
    // Taken from the arrangement, so its timeline must match the editor's at these two places;
    // at() throws if it is shorter.
    const auto here = a.timeline.ids.at(index);
    const auto next = a.timeline.ids.at(index + 1);

    // The cut, of the region itself, found by id.
    bool cut = false;
    a.sections = a.sections.update_if_exists(here, [&](section s) {
        s.regions = s.regions.update_if_exists(t, [&](lane l) {
            const auto it =
                std::find_if(l.begin(), l.end(), [&](const region& x) { return x.id == r.id; });
            // The region is gone from the lane, so `cut` stays false and no rest is made further
            // down.
            if (it == l.end()) {
                return l;
            }
            region head = r;
            // How far the region sounds past the section, in beats. Starting at beat 12 and
            // lasting 4 s at 120 bpm, it ends at beat 20; with a length of 16 that is 4 beats
            // over.
            const double o = r.start_time + r.duration_raw * bpm / 60.0 - length;
            if (o > min_region_length) {
                // In the same example the head keeps 2 s. A 3 s fade-out loses the 2 s cut away
                // and is left with 1 s, and the fade-in may fill at most the remaining 1 s.
                head.duration_raw = (length - r.start_time) / bpm * 60.0;
                head.fade_out_duration = std::max(0.0, r.fade_out_duration - o / bpm * 60.0);
                head.fade_in_duration =
                    std::min(r.fade_in_duration, head.duration_raw - head.fade_out_duration);
            }
            cut = true;
            return l.set(static_cast<std::size_t>(it - l.begin()), std::move(head));
        });
        return s;
    });
    if (!cut) {
        return a;
    }

    region rest = r;
    // The rest is a region of its own beside the head, so it needs a fresh id; lookups here go by
    // id.
    rest.id = util::random_uuid<region>(a.generator);
    rest.start_time = 0.0;
    const double inside = length - r.start_time;
    if (inside > min_region_length) {
        // The rest takes over where the head stops: with 4 beats inside at 120 bpm, buffer_start
        // moves on by 2 s and the fade-in loses the same 2 s.
        rest.duration_raw = (r.start_time + r.duration_raw * bpm / 60.0 - length) / bpm * 60.0;
        rest.buffer_start = r.buffer_start + inside / bpm * 60.0;
        rest.fade_in_duration = std::max(0.0, r.fade_in_duration - inside / bpm * 60.0);
        rest.fade_out_duration =
            std::min(r.fade_out_duration, rest.duration_raw - rest.fade_in_duration);
    }

    const section* landing = a.sections.find(next);
    if (landing == nullptr) {
        return a;
    }
    // A section without its own tempo uses the arrangement's. The rest lasts the same seconds but
    // other beats there: 2 s is 4 beats at 120 bpm and 3 at 90.
    const double next_bpm = landing->bpm.value_or(a.bpm);
    const bool goes_on = rest.duration_raw * next_bpm / 60.0 > landing->duration;
    a.sections = a.sections.update(next, [&](section s) {
        s.regions = s.regions.update(t, [&](const lane& l) {
            // At its sorted place, so that the lane stays ordered by start.
            const auto at = std::partition_point(l.begin(), l.end(), [&](const region& x) {
                return x.start_time < rest.start_time;
            });
            return l.insert(static_cast<std::size_t>(at - l.begin()), rest);
        });
        return s;
    });
    if (goes_on) {
        // The rest was just inserted in the next section, so the call finds it by its new id. The
        // index rises each time, and the last item ends the recursion.
        return split_region_at_section_end(std::move(a), timeline, index + 1, t, rest);
    }
    return a;
}

std::pair<arrangement, editor> update(arrangement a, editor e, edit_timeline_action action)
{
    return std::visit(
        overloaded{
            [&](const split_selected_regions_by_sections_action&) {
                return split_by_sections(std::move(a), std::move(e));
            },
            [&](const connect_current_timeline_action&) {
                // A copy, because a is moved away in the call that also takes the ids.
                const auto ids = a.timeline.ids;
                a = make_path_in_graph_for_sections(std::move(a), ids);
                return result{std::move(a), std::move(e)};
            },
            [&](const add_and_select_section_in_timeline_action& act) {
                // Without an index the new item goes to the end, so its place is the size before
                // the addition: with three items, index 3.
                const std::size_t selected = act.index.value_or(a.timeline.ids.size());
                return update_timeline_and_selection(
                    std::move(a), std::move(e), add_timeline_item_action{act.index, act.section},
                    select_timeline_item_action{static_cast<std::int64_t>(selected)});
            },
            [&](const replace_and_select_section_in_timeline_action& act) {
                return update_timeline_and_selection(
                    std::move(a), std::move(e),
                    replace_timeline_item_action{act.index, act.section},
                    select_timeline_item_action{static_cast<std::int64_t>(act.index)});
            },
            [&](const change_timeline_section_duration_action& act) {
                return change_duration(std::move(a), std::move(e), act);
            },
        },
        action.value);
}

std::string describe(const edit_timeline_action& action, const arrangement&)
{
    // The visit has no fallback branch, so a new action does not compile until it gets one here
    // and in update().
    return std::visit(
        overloaded{
            [](const split_selected_regions_by_sections_action&) {
                return "Split selected regions by sections";
            },
            [](const connect_current_timeline_action&) { return "Connect current timeline"; },
            [](const add_and_select_section_in_timeline_action&) {
                return "Add and select section in timeline";
            },
            [](const replace_and_select_section_in_timeline_action&) {
                return "Replace and select section in timeline";
            },
            [](const change_timeline_section_duration_action&) {
                return "Change section duration";
            },
        },
        action.value);
}

} // namespace osr::model
