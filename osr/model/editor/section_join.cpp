#include "osr/model/arrangement/forms.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/editor/edit_sections.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace osr::model {

std::pair<arrangement, editor> join_sections(arrangement a, editor e)
{
    const auto sel = sorted_section_selection(e.selection, e.timeline);
    if (sel.size() < 2) {
        return {std::move(a), std::move(e)};
    }
    const auto& ids = a.timeline.ids;
    if (sel.front() >= ids.size() || sel.back() >= ids.size()) {
        throw std::out_of_range("out of range");
    }
    const section first = a.sections.at(ids[sel.front()]);
    const section last = a.sections.at(ids[sel.back()]);

    persist::flex_vector<uuid_for<section>> items;
    // Each track's joined lane grows in a builder of its own, in place:
    // concatenating a lane per item and track rebuilt the tree's right edge
    // every time. The tracks keep the order they first appear in. A lane's
    // last region waits outside its builder until the next item's first
    // region has trimmed it, so the seam is never looked up in the tree.
    struct joined_track
    {
        uuid_for<track> id;
        lane::transient_type regions;
        std::optional<region> last;
    };
    std::vector<joined_track> joined;
    std::unordered_map<uuid_for<track>, std::size_t, util::uuid_hash> slot_of;
    // The slot of each track order position, once found there.
    constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot_at(a.track_order.size(), no_slot);
    std::set<int> used;
    std::vector<region> copies;
    std::vector<std::uint32_t> outputs;
    double offset = 0.0;
    for (const std::size_t i : sel) {
        const auto id = ids[i];
        items = items.push_back(id);
        std::map<int, int> groups;
        const section& s = a.sections.at(id);
        const double bpm = s.bpm.value_or(a.bpm);
        std::size_t position = 0;
        for (const auto& t : a.track_order) {
            const std::size_t p = position++;
            const lane* source = s.regions.find(t);
            if (source == nullptr) {
                continue;
            }
            if (slot_at[p] == no_slot) {
                const auto [at, added] = slot_of.try_emplace(t, joined.size());
                if (added) {
                    joined.push_back({t, {}, {}});
                }
                slot_at[p] = at->second;
            }
            auto& j = joined[slot_at[p]];
            // The item's copies go in at once, as whole leaves, behind the
            // lane's waiting last region; the regions that start past the
            // section's end, and all after them, stay out.
            copies.clear();
            if (j.last) {
                copies.push_back(*j.last);
            }
            const std::size_t first_copy = copies.size();
            bool stopped = false;
            source->for_each_chunk([&](const region* first, const region* last) {
                if (stopped) {
                    return;
                }
                const region* stop = std::find_if(
                    first, last, [&](const region& r) { return r.start_time > s.duration; });
                copies.insert(copies.end(), first, stop);
                stopped = stop != last;
            });
            const std::size_t count = copies.size() - first_copy;
            if (count == 0) {
                continue;
            }
            // Their identifiers are drawn as one run, in lane order.
            const std::size_t n_outputs = count * util::uuid_outputs;
            if (outputs.size() < n_outputs) {
                outputs.resize(n_outputs);
            }
            a.generator.get_mutable().generate(outputs.data(), n_outputs);
            const std::uint32_t* drawn = outputs.data();
            const double shift = offset;
            for (region *copy = copies.data() + first_copy, *end = copy + count; copy != end;
                 ++copy, drawn += util::uuid_outputs) {
                copy->id = util::uuid_of_outputs<region>(drawn);
                copy->start_time += shift;
                const int g = sanitize_region_group(copy->group.value);
                if (g != 0) {
                    auto it = groups.find(g);
                    if (it == groups.end()) {
                        it = groups.emplace(g, next_available_group(used, g)).first;
                        used.insert(it->second);
                    }
                    copy->group.value = it->second;
                } else {
                    copy->group.value = 0;
                }
            }
            // The last region before the seam ends where the next begins.
            if (first_copy != 0) {
                region& prev = copies.front();
                const double overlap =
                    prev.start_time + prev.duration_raw * bpm / 60.0 - copies[1].start_time;
                prev.duration_raw -= std::max(0.0, overlap) / bpm * 60.0;
            }
            j.regions.append(copies.data(), copies.data() + copies.size() - 1);
            j.last = copies.back();
        }
        offset += s.duration;
    }

    section combined;
    combined.id = util::random_uuid<section>(a.generator);
    combined.name = combine_sections_names(a, items);
    combined.duration = offset;
    auto lanes = persist::map<uuid_for<track>, lane>{}.transient();
    for (auto& j : joined) {
        if (j.last) {
            j.regions.push_back(*j.last);
        }
        lanes.set(j.id, std::move(j.regions).persistent());
    }
    combined.regions = std::move(lanes).persistent();
    const auto new_id = combined.id;
    a.forms = a.forms.update_if_exists(a.current_form, [&](form f) {
        if (const float* p = f.start_probabilities.find(first.id)) {
            f.start_probabilities = f.start_probabilities.set(new_id, *p);
        }
        f = copy_transitions_into(std::move(f), first.id, new_id);
        return copy_transitions_from(std::move(f), last.id, new_id);
    });
    a.sections = a.sections.insert(std::move(combined));
    const auto at = std::find(a.section_order.begin(), a.section_order.end(), items.back());
    a.section_order = at == a.section_order.end()
                          ? a.section_order.push_back(new_id)
                          : a.section_order.insert(
                                static_cast<std::size_t>(at - a.section_order.begin()) + 1, new_id);
    const std::size_t position = sel.back() + 1;
    return update_timeline_and_selection(
        std::move(a), std::move(e), add_timeline_item_action{position, new_id},
        select_timeline_item_action{static_cast<std::int64_t>(position)});
}

} // namespace osr::model
