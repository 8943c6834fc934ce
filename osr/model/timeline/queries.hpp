#pragma once

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace osr::model {

enum class timeline_event_kind : std::int32_t {
    section_start = 0,      // an item begins
    timeline_end = 1,       // end of the last item; more will be generated
    final_end = 2,          // end of the last item of a complete timeline
    final_overhang_end = 3, // end of the last sound of a complete timeline
};

struct timeline_event
{
    double time = 0.0; // seconds
    timeline_event_kind kind = timeline_event_kind::section_start;
    std::string name; // the section's name for a section start
    bool operator==(const timeline_event&) const = default;
};

// Lengths and navigation.
seconds timeline_length(const timeline_items& items);
seconds timeline_length_with_overhangs(const timeline_items& items);
bool timeline_finished(const timeline_state& state, seconds position);
seconds timeline_next(const timeline_items& items, seconds position);
seconds timeline_prev(const timeline_items& items, seconds position);
time_pos timeline_end_pos(const timeline_items& items);
std::pair<time_pos, time_pos> timeline_region_range(timeline_items_iterator item,
                                                    const lane& regions, lane_iterator region);

// Visits the items that sound at `time`: first those whose tails reach into
// it and are named in `indices`, then the item under it, then the other
// items whose tails reach into it. Stops at the first visit returning true.
bool for_each_timeline_item_at(const timeline_items& items, seconds time,
                               const persist::set<std::size_t>& indices,
                               const std::function<bool(timeline_items_iterator)>& visit);

// The pick of a region given by its indices.
timeline_pick pick_timeline(const arrangement& a, const timeline_items& items,
                            std::size_t item_index, std::int64_t track_index,
                            std::size_t region_index);
// The pick of the region of a track that sounds at `time`.
timeline_pick pick_timeline(const arrangement& a, const timeline_items& items,
                            std::int64_t track_index, seconds time,
                            const persist::set<std::size_t>& indices);
// Offers every region of a track between `from` and `to` to `predicate`,
// item by item, until it returns true.
void pick_timeline(const arrangement& a, const timeline_items& items, std::int64_t track_index,
                   seconds from, seconds to,
                   const std::function<bool(const timeline_pick&)>& predicate);
// The same region found again after an edit, or a pick without region.
timeline_pick repick_timeline(const arrangement& a, const timeline_items& items,
                              const timeline_pick& pick);

// repick_timeline for many picks in turn: each item and track looks its lane
// up about once, in whatever order the picks come. `picks` is about how many
// will come.
class timeline_repicker
{
public:
    timeline_repicker(const arrangement& a, const timeline_items& items, std::size_t picks = 1);

    timeline_pick operator()(const timeline_pick& pick);

private:
    struct lane_slot
    {
        bool used = false;
        std::size_t item_index = 0;
        std::int64_t track_index = 0;
        uuid_for<track> track_id;
        const lane* regions = nullptr;
    };

    const arrangement& a_;
    const timeline_items& items_;
    // The lanes met so far, direct mapped on (item, track).
    std::vector<lane_slot> slots_;
};

// Section starts and the timeline's end events between `from` and `to`, in
// time order. The first event may lie before `from`.
std::vector<timeline_event> get_timeline_events(const timeline_state& state,
                                                const persist::table<section>& sections,
                                                seconds from, seconds to);

} // namespace osr::model
