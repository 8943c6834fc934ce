#include "osr/model/editor/picks.hpp"

#include "osr/persist/found_once_each.hpp"
#include "osr/util/kept_buffer.hpp"
#include "osr/util/uuid_set.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osr::model {

namespace {

// Scratch kept between edits.
struct kept_indices_by_region;
struct kept_indices;

} // namespace

region_selection to_region_selection(const std::vector<timeline_pick>& picks)
{
    return region_selection{pick_table(picks.begin(), picks.end())};
}

region_selection to_region_selection(const std::vector<timeline_pick>& picks,
                                     const region_selection& before)
{
    // Every pick found as it stands in `before`, each entry once: the table
    // of the picks holds what `before` holds, and `before` stays shared.
    const auto as_it_stands = [&](const timeline_pick& p) -> const timeline_pick* {
        const timeline_pick* found = before.regions.find(pick_key_fn{}(p));
        return found != nullptr && *found == p ? found : nullptr;
    };
    const bool same = persist::found_once_each(picks, before.regions.size(), as_it_stands);
    if (!same) {
        return to_region_selection(picks);
    }
    return before;
}

region_selection to_region_selection_keyed_as(const std::vector<timeline_pick>& picks,
                                              const region_selection& like)
{
    if (picks.size() != like.regions.size()) {
        return to_region_selection(picks);
    }
    // Distinct regions give distinct keys; a table with the same keys has
    // the same shape, so each entry of `like` is replaced by its pick, met
    // in the table's order.
    using index_map = util::uuid_flat_map<region, std::uint32_t>;
    auto at = util::take_kept<index_map, kept_indices_by_region>();
    auto order = util::take_kept<std::vector<std::uint32_t>, kept_indices>();
    const auto built = [&] {
        at.reserve(picks.size());
        for (std::size_t k = 0; k < picks.size(); ++k) {
            if (!at.emplace(picks[k].region_id, static_cast<std::uint32_t>(k)).second) {
                return to_region_selection(picks);
            }
        }
        order.reserve(picks.size());
        for (const auto& old : like.regions) {
            const auto it = at.find(old.region_id);
            if (it == at.end() || picks[it->second].item_index != old.item_index) {
                return to_region_selection(picks);
            }
            order.push_back(it->second);
        }
        std::size_t next = 0;
        return region_selection{
            like.regions.transformed([&](const timeline_pick&) { return picks[order[next++]]; })};
    }();
    util::give_back<index_map, kept_indices_by_region>(std::move(at));
    util::give_back<std::vector<std::uint32_t>, kept_indices>(std::move(order));
    return built;
}

} // namespace osr::model
