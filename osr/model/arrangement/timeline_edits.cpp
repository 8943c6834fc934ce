/*
 * Edits the user's section sequence and names each edit for display. update() works on its own
 * copy of the timeline and rebuilds the identifier list for the given action. The arrangement is
 * read only by the cleanup action, which needs the section table as it stands after an edit. Most
 * stale positions are clamped or ignored, but the single move throws for a source past the end.
 */
#include "osr/model/arrangement/timeline_edits.hpp"

#include "osr/model/arrangement/cleanups.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/util/log.hpp"

#include <algorithm>
#include <vector>

namespace osr::model {

namespace {

using id_list = persist::flex_vector<uuid_for<section>>;

id_list insert_block(const id_list& ids, std::optional<std::size_t> position, const id_list& block)
{
    // No position, or one past the end, appends the block.
    const std::size_t at = std::min(position.value_or(ids.size()), ids.size());
    return ids.take(at) + block + ids.drop(at);
}

// Takes the selected entries out and puts them back as one block in their old order. Here the
// target counts positions in the list after the removal: moving 1 and 3 of A, B, C, D, E to 0
// gives B, D, A, C, E.
id_list move_items(const id_list& ids, std::size_t to, const persist::set<std::size_t>& indices)
{
    std::vector<std::size_t> sorted(indices.begin(), indices.end());
    // Subtracting the number already removed is right only if the indices come in ascending order.
    std::sort(sorted.begin(), sorted.end());

    auto working = ids;
    id_list moved;
    std::size_t removed = 0;
    for (const auto i : sorted) {
        // Each removal shifts the later entries down by one: after B leaves A, B, C, D, index 3 is
        // found at 2.
        const std::size_t j = i - removed;
        if (j >= working.size()) {
            util::logger()->warn("Couldn't get timeline item in position {}", i);
            // A bad index is logged and skipped, and the other entries still move.
            continue;
        }
        moved = moved.push_back(working[j]);
        working = working.erase(j);
        ++removed;
    }
    const std::size_t at = std::min(to, working.size());
    return working.take(at) + moved + working.drop(at);
}

} // namespace

timeline update(timeline t, const timeline_action& action, const arrangement& a)
{
    if (action.valueless_by_exception()) {
        return t;
    }
    auto& ids = t.ids;
    std::visit(
        detail::overloaded{
            [&](const add_timeline_item_action& act) {
                ids = insert_block(ids, act.position, id_list{act.id});
            },
            [&](const add_timeline_items_action& act) {
                ids = insert_block(ids, act.position, act.ids);
            },
            [&](const replace_timeline_item_action& act) {
                if (act.index < ids.size()) {
                    ids = ids.set(act.index, act.id);
                }
            },
            [&](const replace_timeline_items_after_action& act) {
                // Keeps everything up to and including the index, then appends: index 1 of four
                // entries leaves two and the new one. Testing before adding 1 keeps the largest
                // index from wrapping to 0.
                const std::size_t keep = act.index < ids.size() ? act.index + 1 : ids.size();
                ids = ids.take(keep).push_back(act.id);
            },
            [&](const remove_timeline_item_action& act) {
                if (act.index < ids.size()) {
                    ids = ids.erase(act.index);
                }
            },
            [&](const move_timeline_item_action& act) {
                if (act.from == act.to) {
                    return;
                }
                const auto id = ids.at(act.from);
                ids = ids.erase(act.from);
                // Unlike the block move, the target counts positions before the removal. Moving 0
                // to 3 in A, B, C, D inserts at 2 and gives B, C, A, D.
                const std::size_t at = act.from < act.to ? act.to - 1 : act.to;
                ids = ids.insert(std::min(at, ids.size()), id);
            },
            [&](const move_timeline_items_action& act) {
                ids = move_items(ids, act.to, act.indices);
            },
            [&](const clear_timeline_action&) { ids = id_list{}; },
            [&](const change_timeline_action& act) { ids = act.ids; },
            [&](const cleanup_timeline_action&) { ids = cleanup_section_ids(a.sections, ids); },
        },
        action);
    return t;
}

std::string describe(const timeline_action& action, const arrangement&)
{
    static constexpr const char* labels[] = {
        "Add section to timeline",      "Add sections to timeline",
        "Replace sections in timeline", "Replace sections in timeline",
        "Remove section from timeline", "Move section in timeline",
        "Move sections in timeline",    "Clear timeline",
        "Extend timeline for playback", "Cleanup timeline",
    };
    // Catches a missing label but not a wrong order: the labels must follow the alternatives of
    // timeline_action, because index() selects them.
    static_assert(std::size(labels) == std::variant_size_v<timeline_action>);
    // A valueless variant has index variant_npos, which would read far outside the array.
    if (action.valueless_by_exception()) {
        return detail::neutral_label;
    }
    return labels[action.index()];
}

} // namespace osr::model
