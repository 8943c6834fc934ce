/*
 * Cuts a section in two at the start of the selection, and fits sections to the regions they hold.
 * The split finds the timeline item under the cut, divides each track's lane with split_lane, and
 * stores the first half under the old identifier and the second under a new one. The current form,
 * the section order and the arrangement's timeline then take in the second half. Both public
 * functions return the editor as it was given, so its own timeline does not show the change yet.
 */
#include "osr/model/arrangement/forms.hpp"
#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/editor/edit_sections.hpp"
#include "osr/model/editor/section_names.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <vector>

namespace osr::model {

namespace {

constexpr double min_split_seconds = 0.5;
// A cut this close to a region's edge leaves the larger piece untrimmed, with its sliver beyond
// the cut.
constexpr double min_piece = 0.01; // beats

struct lane_halves
{
    lane first;
    lane second;
};

// The lane cut at beat `b`: regions before it, the one crossing it in two
// pieces, and the rest counted from the second section's start.
lane_halves split_lane(util::random_engine& engine, const lane& l, double b, double bpm)
{
    const auto j = static_cast<std::size_t>(region_after(l, audio::beats_t{b}, bpm) - l.begin());
    // Regions in front of j stay whole in the first half; region j crosses the cut or starts at or
    // after it.
    if (j == l.size()) {
        return {l, {}};
    }
    lane first = l.take(j);
    lane second;
    const region& r = l[j];
    if (r.start_time >= b) {
        second = l.drop(j);
    } else {
        // Start times are in beats, lengths and fades in seconds. With b = 4 at 120 bpm, a region
        // at beat 3 lasting 1.5 s ends at beat 6: `after` is 2 beats or 1 s, `before` 1 beat or
        // 0.5 s.
        const double after = r.start_time + r.duration_raw * bpm / 60.0 - b;
        const double before = b - r.start_time;
        const double after_s = after / bpm * 60.0;
        const double before_s = before / bpm * 60.0;
        region head = r;
        if (after > min_piece) {
            head.duration_raw = before_s;
            // A fade-out reaching over the cut keeps the part in front of it: 1.2 s with 1 s cut
            // off leaves 0.2 s. The fade-in then gets at most the rest of the piece, here 0.3 s,
            // so that the two fit side by side.
            head.fade_out_duration = std::max(r.fade_out_duration - after_s, 0.0);
            head.fade_in_duration =
                std::min(r.fade_in_duration, head.duration_raw - head.fade_out_duration);
        }
        region tail = r;
        // The head keeps the region's identifier, so the tail needs its own.
        tail.id = util::random_uuid<region>(engine);
        if (before > min_piece) {
            tail.start_time = b;
            tail.buffer_start = r.buffer_start + before_s;
            tail.duration_raw = after_s;
            tail.fade_in_duration = std::max(r.fade_in_duration - before_s, 0.0);
            tail.fade_out_duration =
                std::min(r.fade_out_duration, tail.duration_raw - tail.fade_in_duration);
        }
        first = first.push_back(std::move(head));
        second = l.drop(j + 1).push_front(std::move(tail));
    }
    lane shifted;
    for (region x : second) {
        x.start_time -= b;
        shifted = shifted.push_back(std::move(x));
    }
    return {first, shifted};
}

persist::flex_vector<uuid_for<section>> insert_after(persist::flex_vector<uuid_for<section>> order,
                                                     const uuid_for<section>& after,
                                                     const uuid_for<section>& id)
{
    const auto it = std::find(order.begin(), order.end(), after);
    if (it == order.end()) {
        return order.push_back(id);
    }
    return order.insert(static_cast<std::size_t>(it - order.begin()) + 1, id);
}

} // namespace

std::pair<arrangement, editor> split_section(arrangement a, editor e)
{
    const auto& items = e.timeline.items;
    // Only the start counts; for a region selection that is the earliest picked start.
    const seconds t = time_range(items, e.selection).first;
    const auto it = std::partition_point(items.begin(), items.end(),
                                         [t](const timeline_item& i) { return i.end <= t; });
    if (it == items.end()) {
        return {std::move(a), std::move(e)};
    }
    const timeline_item& item = *it;
    const double d1 = (t - item.start).count();
    const double d2 = (item.end - t).count();
    // A cut on the border of two items ends here as well: it falls to the later item, with d1 = 0.
    if (d1 < min_split_seconds || d2 < min_split_seconds) {
        return {std::move(a), std::move(e)};
    }
    const section* found = a.sections.find(item.section_id);
    if (found == nullptr) {
        util::logger()->warn("Couldn't find section for split with id {}",
                             util::uuid_to_string(item.section_id));
        return {std::move(a), std::move(e)};
    }
    // A copy, as `found` points into the table that is replaced below.
    const section source = *found;
    const auto second_id = util::random_uuid<section>(a.generator);
    const double bpm = item.bpm;
    // An item from 10 to 18 s at 120 bpm cut at 13 s gives halves of 6 and 10 beats.
    const double b = d1 * bpm / 60.0;

    section first;
    // With the old identifier this half replaces the source in the table, so other timeline items
    // of the same section become the first half too.
    first.id = source.id;
    first.name = source.name;
    first.duration = d1 * bpm / 60.0;
    first.bpm = source.bpm;
    section second;
    second.id = second_id;
    second.name = unique_section_name(a.sections, source.name);
    second.duration = d2 * bpm / 60.0;
    second.bpm = source.bpm;
    for (const auto& [track_id, l] : source.regions) {
        auto halves = split_lane(a.generator, l, b, bpm);
        if (!halves.first.empty()) {
            first.regions = first.regions.set(track_id, std::move(halves.first));
        }
        if (!halves.second.empty()) {
            second.regions = second.regions.set(track_id, std::move(halves.second));
        }
    }
    a.sections = a.sections.insert(std::move(first)).insert(std::move(second));

    a.forms = a.forms.update_if_exists(a.current_form, [&](form f) {
        auto transitions = f.transition_probabilities;
        for (const auto& [key, p] : f.transition_probabilities) {
            // What followed the source now follows the second half: source to C at 30 becomes
            // second to C at 30. Transitions into the source stay, and the source itself leads to
            // the second half at 100.
            if (key.first == source.id) {
                transitions = transitions.erase(key).set({second_id, key.second}, p);
            }
        }
        f.transition_probabilities = transitions.set({source.id, second_id}, 100.0f);
        return f;
    });
    a.section_order = insert_after(std::move(a.section_order), source.id, second_id);
    a.timeline = update(a.timeline, add_timeline_item_action{item_index(it) + 1, second_id}, a);
    return {std::move(a), std::move(e)};
}

std::pair<arrangement, editor> fit_sections_to_contents(arrangement a, editor e)
{
    for (const std::size_t i : section_selection(e.selection, e.timeline)) {
        if (i >= a.timeline.ids.size()) {
            continue; // an item of no section of the arrangement
        }
        a.sections = a.sections.update_if_exists(a.timeline.ids[i], [&](section s) {
            const double bpm = s.bpm.value_or(a.bpm);
            double end = 0.0;
            for (const auto& [track_id, l] : s.regions) {
                if (!l.empty()) {
                    // The last region stands for its whole lane: one at beat 6 lasting 2 s at 90
                    // bpm ends at beat 9.
                    end = std::max(end, l.back().start_time + l.back().duration_raw * bpm / 60.0);
                }
            }
            // Only a length the timeline can place.
            if (is_valid_duration(end)) {
                s.duration = end;
            }
            return s;
        });
    }
    return {std::move(a), std::move(e)};
}

} // namespace osr::model
