/*
 * Carries out the edits that touch several parts of an arrangement at once. Tracks, sections and
 * forms each live in a table keyed by identifier and in a separate order list, and the steps here
 * change both together. They also follow references elsewhere, such as a track's lanes in the
 * sections or a section's probabilities in the forms. New identifiers are drawn from the
 * arrangement's own generator.
 */
#include "osr/model/arrangement/reducer_steps.hpp"

#include "osr/model/arrangement/cleanups.hpp"
#include "osr/model/arrangement/duplicate.hpp"
#include "osr/model/arrangement/multi_track.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"

namespace osr::model::detail {

arrangement remove_track(arrangement a, const uuid_for<track>& id)
{
    a.track_order = erase_first(a.track_order, id);
    a.tracks = a.tracks.erase(id);
    // Changes gather in a second table while the loop walks the first, so the iteration is not
    // disturbed. Sections without a lane for this track are not written again.
    auto sections = a.sections;
    for (const auto& s : a.sections) {
        if (s.regions.count(id) != 0) {
            auto changed = s;
            changed.regions = changed.regions.erase(id);
            sections = sections.insert(std::move(changed));
        }
    }
    a.sections = std::move(sections);
    return a;
}

arrangement delete_section(arrangement a, const uuid_for<section>& id)
{
    // The timeline may still name the section after this; update() in reducer.cpp removes such
    // entries once it sees that section_order changed.
    a.section_order = erase_first(a.section_order, id);
    a.sections = a.sections.erase(id);
    a.forms = cleanup_section_probabilities(a.forms, id);
    return a;
}

// A form action on a form that does not exist creates it, and keeps
// form_order in step with the table by appending it.
arrangement update_form(arrangement a, const uuid_for<form>& id, const form_action& action)
{
    if (const auto* f = a.forms.find(id)) {
        a.forms = a.forms.insert(update(*f, action));
        return a;
    }
    form created;
    created.id = id;
    a.forms = a.forms.insert(update(std::move(created), action));
    // The order list is searched first because it may already name an identifier that the table
    // lacks; a second entry would list the form twice.
    if (std::find(a.form_order.begin(), a.form_order.end(), id) == a.form_order.end()) {
        a.form_order = a.form_order.push_back(id);
    }
    return a;
}

arrangement add_section(arrangement a, std::optional<std::size_t> position)
{
    section s;
    s.id = util::random_uuid<section>(a.generator);
    s.name = find_new_section_name(a);
    // The very first section gets a start probability of 100 percent in the current form, so that
    // the form has a place to begin. update_form() creates that form if it does not exist yet.
    if (a.sections.empty() && a.section_order.empty()) {
        const auto form_id = a.current_form;
        a = update_form(std::move(a), form_id,
                        change_section_start_probability_action{s.id, 100.0f});
    }
    // Saved before the section is moved into the table, since the order list needs it afterwards.
    const auto id = s.id;
    a.sections = a.sections.insert(std::move(s));
    a.section_order = insert_or_append(a.section_order, position, id);
    return a;
}

arrangement delete_form(arrangement a, const uuid_for<form>& id)
{
    const auto& order = a.form_order;
    const auto it = std::find(order.begin(), order.end(), id);
    // The last remaining form cannot be deleted, and an unknown identifier changes nothing.
    if (a.forms.size() < 2 || it == order.end()) {
        return a;
    }
    const auto index = static_cast<std::size_t>(std::distance(order.begin(), it));
    if (id == a.current_form) {
        // The next form becomes current, or the previous one if the deleted form was last. In A,
        // B, C, deleting B selects C and deleting C selects B. The step back needs a list of at
        // least two, so form_order must hold the same forms as the table.
        a.current_form = index + 1 < order.size() ? order[index + 1] : order[index - 1];
    }
    a.forms = a.forms.erase(id);
    a.form_order = a.form_order.erase(index);
    return a;
}

arrangement duplicate_current_form(arrangement a)
{
    // at() throws if the current form does not exist. The copy keeps the probabilities and gets a
    // new identifier and name.
    const form current = a.forms.at(a.current_form);
    form copy = current;
    copy.id = util::random_uuid<form>(a.generator);
    persist::set<std::string> names;
    for (const auto& f : a.forms) {
        names = names.insert(f.name);
    }
    copy.name = duplicate_name(current.name, names);

    const auto& order = a.form_order;
    const auto it = std::find(order.begin(), order.end(), a.current_form);
    a.form_order =
        it == order.end()
            ? order.push_back(copy.id)
            : order.insert(static_cast<std::size_t>(std::distance(order.begin(), it)) + 1, copy.id);
    // Changed only after the search above, which uses the old current form to place the copy right
    // behind it.
    a.current_form = copy.id;
    a.forms = a.forms.insert(std::move(copy));
    return a;
}

arrangement update_region(arrangement a, const region_tuple_action& action)
{
    const auto& [section_id, track_id, index, region_change] = action;
    const auto* s = a.sections.find(section_id);
    if (s == nullptr) {
        return a;
    }
    const auto* regions = s->regions.find(track_id);
    // A stale index (past the lane's end) is ignored like a missing lane.
    if (regions == nullptr || index >= regions->size()) {
        return a;
    }
    // The pointers above look into the table, so the change is built in a copy and the table is
    // replaced last.
    auto changed = *s;
    changed.regions = changed.regions.set(
        track_id, regions->set(index, update((*regions)[index], region_change)));
    a.sections = a.sections.insert(std::move(changed));
    return a;
}

arrangement duplicate_tracks(arrangement a, const duplicate_tracks_action& action)
{
    std::size_t counter = 1;
    for (const auto& id : action.ids) {
        const auto new_id = util::random_uuid<track>(a.generator);
        a = duplicate_track(std::move(a), id, new_id);
        // Past the end appends (also for positions that would wrap around).
        const std::size_t size = a.track_order.size();
        // Copies land behind the position in the order of the request. With A, B, C, D, position 1
        // and two copies X and Y, X goes to 2 and Y to 3, giving A, B, X, Y, C, D.
        const std::size_t at =
            action.position < size ? std::min(action.position + counter, size) : size;
        a.track_order = a.track_order.insert(at, new_id);
        ++counter;
    }
    return a;
}

arrangement move_track(arrangement a, const move_track_action& action)
{
    if (action.from == action.to) {
        return a;
    }
    const auto id = a.track_order.at(action.from);
    a.track_order = a.track_order.erase(action.from);
    // The target counts positions before the removal, so it drops by one when the track moves
    // towards the end. Moving 0 to 2 in A, B, C, D inserts A at 1 and gives B, A, C, D.
    const std::size_t at = action.from < action.to ? action.to - 1 : action.to;
    a.track_order = a.track_order.insert(std::min(at, a.track_order.size()), id);
    return a;
}

} // namespace osr::model::detail
