#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace osr::model {

struct selection_bpm_result
{
    bool uniform = true; // every selected section has the first one's own tempo
    bool locked = false; // the first selected section has a tempo of its own
    double bpm = 120.0;
    bool operator==(const selection_bpm_result&) const = default;
};

struct selection_signature_result
{
    bool uniform = true;
    bool locked = false;
    osr::model::signature signature;
    bool operator==(const selection_signature_result&) const = default;
};

using track_order_t = persist::flex_vector<uuid_for<track>>;

namespace detail {
// Tells whether a pick names a track for the first time. Picks name few
// tracks, mostly each at one track position: the track last met at the
// pick's position answers most of them without a search.
class first_tracks
{
public:
    bool operator()(const timeline_pick& p)
    {
        auto& last = recent_[p.track_index % recent_.size()];
        if (last.first && last.second == p.track_id) {
            return false;
        }
        last = {true, p.track_id};
        return met(p.track_id);
    }

private:
    bool met(const uuid_for<track>& id);

    std::array<std::pair<bool, uuid_for<track>>, 64> recent_{};
    std::vector<uuid_for<track>> seen_; // sorted
};
} // namespace detail
using item_index_set = persist::set<std::size_t>;

std::pair<time_pos, time_pos> time_pos_range(const timeline_items& items, const selection& sel);
std::pair<seconds, seconds> time_range(const timeline_items& items, const selection& sel);
// Whether the range lasts at least 0.001 s.
bool can_render_selection(const timeline_items& items, const selection& sel);

track_id_set track_selection(const selection& sel);
// (first, last) positions in `order` of the given tracks; (0, 0) when none is there.
std::pair<std::int64_t, std::int64_t> track_selection_range(const track_order_t& order,
                                                            const selection& sel);
std::pair<std::int64_t, std::int64_t> track_selection_range(const track_order_t& order,
                                                            const track_id_set& tracks);
// The selected tracks in track order; tracks missing from the order share one
// place at the end, so only one of them is kept.
track_order_t sorted_track_selection(const selection& sel, const track_order_t& order);

item_index_set section_selection(const selection& sel, const timeline_state& state);
persist::flex_vector<std::size_t> sorted_section_selection(const selection& sel,
                                                           const timeline_state& state);

selection_bpm_result selection_bpm(const arrangement& a, const timeline_state& state,
                                   const selection& sel);
selection_signature_result selection_signature(const arrangement& a, const timeline_state& state,
                                               const selection& sel);

// Positions re-anchored by item index, for a freshly generated timeline.
selection init_selection(const timeline_state& state, selection sel);
// Positions re-found by section id after the timeline changed.
selection fix_selection(const arrangement& a, const timeline_state& state, selection sel);
region_selection fix_region_selection(const arrangement& a, const timeline_items& items,
                                      region_selection sel);
// fix_region_selection of the selection of `picks`, which name distinct
// regions: the picks are re-found in their own order (a run of one item and
// track finds its lane once) and the table is built once.
region_selection fix_region_selection(const arrangement& a, const timeline_items& items,
                                      const std::vector<timeline_pick>& picks);
// The same, with the table built on the shape of `like` when the re-found
// picks hold just its keys (to_region_selection_keyed_as).
region_selection fix_region_selection(const arrangement& a, const timeline_items& items,
                                      const std::vector<timeline_pick>& picks,
                                      const region_selection& like);
// Picks given their track's current place; picks of removed tracks dropped.
region_selection fix_region_selection_tracks(const arrangement& a, region_selection sel);

} // namespace osr::model
