#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_copy.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/util/random.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace osr::model {

namespace detail {
// Tags of the buffers a thread keeps between edits (util::take_kept): the
// picks of a cut, sorted for removal, and the regions it took out.
struct kept_picks;
struct kept_regions;

// find_region_for_remove over any indexable lane.
template <class Lane> std::size_t find_region_index(const Lane& regions, const timeline_pick& pick)
{
    if (pick.region_index < regions.size() && regions[pick.region_index].id == pick.region_id) {
        return pick.region_index;
    }
    for (std::size_t k = regions.size(); k-- > 0;) {
        if (regions[k].id == pick.region_id) {
            return k;
        }
    }
    return regions.size();
}
// The picks with the first pick of each region only: a region of a repeated
// section picked in several items is changed and put back once.
std::vector<timeline_pick> one_pick_per_region(const std::vector<timeline_pick>& picks);

// Each pick's region_index set to where re-finding it by id looks first and
// finds it: kept when the lane of the pick's item and track holds its region
// there, else the first position of that lane holding it (kept when none
// does). Re-finding the picks (fix_region_selection) then gives what it gives
// for the picks as they were, without searching a lane per pick.
void point_picks_at_regions(const arrangement& a, const timeline_items& items,
                            std::vector<timeline_pick>& picks);
} // namespace detail

// Position of the region the pick names: its region_index when that still
// holds it, else the last region of the lane with its id; the lane's size when
// none has it.
std::size_t find_region_for_remove(const lane& regions, const timeline_pick& pick);

// Copies of the picked regions under new ids from `engine`, picks sorted for
// removal. Throws std::out_of_range for a pick that names no lane position and
// std::runtime_error "bad region pick!!!" when that position holds another
// region.
regions_copy copy_regions(const arrangement& a, const region_selection& sel,
                          util::random_engine& engine);

// The picks in the table's own order.
std::vector<timeline_pick> to_pick_vector(const region_selection& sel);

// `picks` and every region the timeline shows on the track between the times.
pick_table expand_regions_selection(const arrangement& a, const timeline_state& state,
                                    std::int64_t track_index, seconds from, seconds to,
                                    pick_table picks);

// The region under `time` on each track split there (snapped to the grid
// unless `unsnapped`); the right part of the last split becomes the selection.
std::pair<arrangement, editor> split_at(arrangement a, editor e, track_id_set tracks, seconds time,
                                        bool unsnapped);

pick_table single_pick_set(const timeline_pick& pick);

// The picks as a selection; of two with one key the later wins.
region_selection to_region_selection(const std::vector<timeline_pick>& picks);
// The same, sharing `before` when it holds just these picks.
region_selection to_region_selection(const std::vector<timeline_pick>& picks,
                                     const region_selection& before);
// The same, built on the shape of `like` when the picks hold just the keys of
// `like`, each once (an edit that left every pick in its region and item):
// the table of the picks, without sorting them by hash.
region_selection to_region_selection_keyed_as(const std::vector<timeline_pick>& picks,
                                              const region_selection& like);

// Later items first, then tracks by id, then higher lane positions first, so
// that removing in this order keeps the positions still to come valid.
std::vector<timeline_pick> sort_picks_to_delete(std::vector<timeline_pick> picks);
// sort_picks_to_delete of the selection's picks in the table's order, in a
// buffer taken from util::take_kept<..., detail::kept_picks>.
std::vector<timeline_pick> sort_picks_to_delete(const region_selection& sel);

} // namespace osr::model
