/*
 * Clones sections one timeline position at a time, keeping every table that refers to a section in
 * step. Each position is resolved through the timeline's ids to a record in the arrangement, the
 * copy is built in full, and only then do the current form, the section table and the section
 * order receive it. The arrangement is threaded through the loop, so a later round works on a
 * state that already holds the earlier copies. The returned ids run in the order of the positions,
 * less the skipped ones, so a caller must count them rather than its input.
 */
#include "osr/model/editor/duplicate_sections.hpp"

#include "osr/model/arrangement/forms.hpp"
#include "osr/model/editor/section_names.hpp"
#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace osr::model {

namespace {

// An `after` that isn't in the order puts `id` at the end. With order A, B and `after` A, the
// iterator offset is 0 and `id` goes in at 1, giving A, id, B.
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

std::pair<persist::flex_vector<uuid_for<section>>, arrangement>
duplicate_sections(arrangement a, const timeline_state& timeline,
                   persist::flex_vector<std::size_t> indices, bool copy_incoming_transitions)
{
    persist::flex_vector<uuid_for<section>> ids;
    std::vector<region> copied;
    // The names taken so far, each copy's added as it is made; asking the
    // table each time read every section's name once per copy.
    std::unordered_set<std::string> names;
    for (const auto& s : a.sections) {
        names.insert(s.name);
    }
    for (const std::size_t index : indices) {
        const auto source_id = timeline.ids.at(index);
        const section* found = a.sections.find(source_id);
        if (found == nullptr) {
            util::logger()->warn("Couldn't find section with id {}",
                                 util::uuid_to_string(source_id));
            continue;
        }
        // Held by value: `found` points into `a.sections`, which is replaced further down while
        // `source.id` is still needed.
        const section source = *found;
        section copy = source;
        copy.id = util::random_uuid<section>(a.generator);
        ids = ids.push_back(copy.id);
        copy.name = unique_section_name(names, source.name);
        names.insert(copy.name);
        // Each lane gathered in a vector and built at once; a push_back per
        // region copied a path each.
        auto lanes = decltype(copy.regions){}.transient();
        for (const auto& [track_id, regions] : source.regions) {
            copied.assign(regions.begin(), regions.end());
            for (region& r : copied) {
                r.id = util::random_uuid<region>(a.generator);
            }
            lanes.set(track_id, lane{}.append(copied.data(), copied.data() + copied.size()));
        }
        copy.regions = std::move(lanes).persistent();
        a.forms = a.forms.update(a.current_form, [&](form f) {
            // A source with no start probability leaves its copy without one too, instead of with
            // an entry of zero.
            if (const float* p = f.start_probabilities.find(source.id)) {
                f.start_probabilities = f.start_probabilities.set(copy.id, *p);
            }
            f = copy_transitions_from(std::move(f), source.id, copy.id);
            if (copy_incoming_transitions) {
                f = copy_transitions_into(std::move(f), source.id, copy.id);
            }
            return f;
        });
        a.sections = a.sections.insert(copy);
        // Each copy goes directly behind its source, so a position given twice yields source,
        // second copy, first copy here, while `ids` lists the first copy first.
        a.section_order = insert_after(std::move(a.section_order), source.id, copy.id);
    }
    return {std::move(ids), std::move(a)};
}

} // namespace osr::model
