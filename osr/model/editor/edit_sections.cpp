/*
 * Applies edits to whole sections, where a section has a place in two separate sequences: the
 * arrangement's section order and the timeline, which may be arranged differently. Dragging works
 * on timeline positions and reordering on the section order, while adding a section computes a
 * place in each. Edits that change the timeline finish through one helper that takes a timeline
 * action and a selection action together, so the selection ends on the items just placed. The
 * dispatcher at the end moves the arrangement and editor into the one handler that runs.
 */
#include "osr/model/editor/edit_sections.hpp"

#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/duplicate_sections.hpp"
#include "osr/model/editor/edit_utilities.hpp"
#include "osr/model/editor/selection_queries.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

std::int64_t signed_index(std::size_t i)
{
    return static_cast<std::int64_t>(i);
}

// Moves or copies the dragged items and selects them at their new place. A drag onto its own
// start, onto one of the dragged items, or of nothing returns both states unchanged.
result move_sections(arrangement a, editor e, const move_sections_action& act)
{
    if (act.from == act.to || act.indices.empty() || act.indices.count(act.to) != 0) {
        return {std::move(a), std::move(e)};
    }
    const std::size_t n = act.indices.size();
    if (!act.copy) {
        // The block lands where `to` is once the dragged items before it have
        // left, whichever side of it the others lie on.
        const auto below = static_cast<std::size_t>(std::count_if(
            act.indices.begin(), act.indices.end(), [&](std::size_t i) { return i < act.to; }));
        // Dragging items 1 and 2 to 4 gives `below` 2 and `p` 2, and the two items are then
        // selected as 2 to 3.
        const std::size_t p = act.to - below;
        return update_timeline_and_selection(
            std::move(a), std::move(e), move_timeline_items_action{p, act.indices},
            select_timeline_items_action{signed_index(p), signed_index(p + n - 1)});
    }
    // Copies are made in ascending timeline order, whatever order the set iterates in.
    std::vector<std::size_t> sorted(act.indices.begin(), act.indices.end());
    std::sort(sorted.begin(), sorted.end());
    auto [ids, copied] =
        duplicate_sections(std::move(a), e.timeline,
                           persist::flex_vector<std::size_t>(sorted.begin(), sorted.end()), true);
    // Taken from the ids made, since sections that weren't found are skipped, and read before
    // `ids` is moved into the action.
    const std::size_t count = ids.size();
    return update_timeline_and_selection(
        std::move(copied), std::move(e), add_timeline_items_action{act.to, std::move(ids)},
        select_timeline_items_action{signed_index(act.to), signed_index(act.to + count) - 1});
}

// `p` is the new section's slot in the section order and `q` its slot on the timeline; both start
// out as the end of their sequence. With timeline item 2 the last one selected and its section at
// slot 4 of the order, they become 5 and 3.
result add_new_section(arrangement a, editor e, const add_new_section_action& act)
{
    const auto sel = sorted_section_selection(e.selection, e.timeline);
    // A reference into `a`, so it must not be used once `a` is moved into the reducer below.
    const auto& ids = a.timeline.ids;
    uuid_for<section> previous;
    std::size_t p = a.section_order.size();
    std::size_t q = ids.size();
    if (!sel.empty()) {
        const std::size_t i = sel.back();
        if (i >= ids.size()) {
            return {std::move(a), std::move(e)}; // an item of no section of the arrangement
        }
        previous = ids[i];
        const auto it = std::find(a.section_order.begin(), a.section_order.end(), previous);
        if (it != a.section_order.end()) {
            p = static_cast<std::size_t>(it - a.section_order.begin()) + 1;
        }
        q = i + 1;
    } else if (!ids.empty()) {
        // With nothing selected the new section goes last, so the last timeline item counts as the
        // one before it. An empty timeline leaves `previous` nil.
        previous = ids.back();
    }
    a = update(std::move(a), add_section_action{p});
    const auto added = a.section_order[p];
    auto [na, ne] = update_timeline_and_selection(std::move(a), std::move(e),
                                                  add_timeline_item_action{q, added},
                                                  select_timeline_item_action{signed_index(q)});
    // A nil `previous` means there is no section to connect from, so the request to connect is
    // then ignored.
    if (act.connect && !previous.is_nil()) {
        na = update(std::move(na), current_form_action{change_section_probability_action{
                                       {previous, added}, 100.0f}});
    }
    return {std::move(na), std::move(ne)};
}

// Pulls the moving sections out of the order and puts them back as one block, keeping their
// relative order. A section the timeline holds several times is moved once, since `moving` is a
// set of ids.
result reorder_sections(arrangement a, editor e, const reorder_sections_action& act)
{
    persist::set<uuid_for<section>> moving;
    for (const std::size_t i : section_selection(e.selection, e.timeline)) {
        if (i < e.timeline.ids.size()) {
            moving = moving.insert(e.timeline.ids[i]);
        }
    }
    // Checked before the index is used to read the order; selected positions past the timeline are
    // merely ignored above.
    if (act.index >= a.section_order.size()) {
        throw std::runtime_error("bad section index!");
    }
    moving = moving.insert(a.section_order[act.index]);
    std::size_t c = 0;
    std::size_t t = act.position;
    auto order = a.section_order;
    persist::flex_vector<uuid_for<section>> moved;
    // Walks the old order while erasing from `order`. `c` counts the sections kept so far, which
    // is the current section's index in the shrunken order. With A, B, C, D, moving A and C to
    // position 3, `t` drops from 3 to 2 at A and to 1 at C, leaving B, D and the result B, A, C,
    // D.
    for (const auto& id : a.section_order) {
        if (moving.count(id) == 0) {
            ++c;
            continue;
        }
        moved = moved.push_back(id);
        order = order.erase(c);
        if (c < t) {
            --t;
        }
    }
    // The first branch also takes a `position` beyond the end, which appends the block.
    a.section_order = t >= order.size() ? order + moved : order.take(t) + moved + order.drop(t);
    return {std::move(a), std::move(e)};
}

} // namespace

std::pair<arrangement, editor> update(arrangement a, editor e, edit_sections_action action)
{
    return std::visit(
        overloaded{
            [&](const move_sections_action& act) {
                return move_sections(std::move(a), std::move(e), act);
            },
            [&](const split_section_action&) { return split_section(std::move(a), std::move(e)); },
            [&](const join_sections_action&) { return join_sections(std::move(a), std::move(e)); },
            [&](const add_new_section_action& act) {
                return add_new_section(std::move(a), std::move(e), act);
            },
            [&](const reorder_sections_action& act) {
                return reorder_sections(std::move(a), std::move(e), act);
            },
            [&](const create_section_from_selection_action&) {
                return create_section_from_selection(std::move(a), std::move(e));
            },
            [&](const fit_sections_to_contents_action&) {
                return fit_sections_to_contents(std::move(a), std::move(e));
            },
        },
        action.value);
}

// The handlers return string literals, so they share one return type as std::visit requires; the
// conversion to std::string happens on return.
std::string describe(const edit_sections_action& action, const arrangement&)
{
    return std::visit(
        overloaded{
            [](const move_sections_action&) { return "Move sections"; },
            [](const split_section_action&) { return "Split section"; },
            [](const join_sections_action&) { return "Join sections"; },
            [](const add_new_section_action&) { return "Add section"; },
            [](const reorder_sections_action&) { return "Reorder sections"; },
            [](const create_section_from_selection_action&) {
                return "Create section from selection";
            },
            [](const fit_sections_to_contents_action&) { return "Fit section to contents"; },
        },
        action.value);
}

} // namespace osr::model
