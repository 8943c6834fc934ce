#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/draws.hpp"
#include "osr/model/timeline/overhangs.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/instances.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/vector.hpp"
#include "osr/util/beats.hpp"
#include "osr/util/random.hpp"

#include <optional>
#include <utility>

namespace osr::model {

// A section placed in time. A placeholder (nil section) stands where a
// section could not be placed; it lasts no time.
struct timeline_item
{
    uuid_for<section> section_id;
    seconds start{};
    seconds end{}; // start + beats / bpm * 60
    audio::beats_t beats{0.0};
    double bpm = 120.0;
    osr::model::signature signature;
    lane_map regions;        // the section's lanes, shared with it
    overhang_list overhangs; // tails in force at this item, its own included
    bool operator==(const timeline_item&) const = default;
};

// The regions that sound in one item.
struct timeline_choice
{
    uuid_for<section> section_id;
    persist::set<uuid_for<region>> regions;
    bool operator==(const timeline_choice&) const = default;
};

using timeline_items = persist::vector<timeline_item>;
using timeline_choices = persist::flex_vector<timeline_choice>;
using timeline_items_iterator = decltype(std::declval<const timeline_items&>().begin());

// Tempo and signature a section plays with: its own when locked, else the
// arrangement's.
double section_bpm(const arrangement& a, const section& s);
osr::model::signature section_signature(const arrangement& a, const section& s);

// Length in seconds of `s` at `bpm`; none when it has no place in time
// (a tempo that is not positive, a length that is negative or not finite).
std::optional<seconds> placed_length(const section& s, double bpm);

// One item per identifier, each starting where the previous one ended.
timeline_items make_timeline_items(const arrangement& a,
                                   const persist::flex_vector<uuid_for<section>>& section_ids);

// One freshly drawn choice per item, in item order.
timeline_choices make_timeline_choices(util::random_engine& engine, timeline_items_iterator begin,
                                       timeline_items_iterator end);
timeline_choices make_timeline_choices(util::random_engine& engine, const timeline_items& items);

// Whether `new_item` looks as if it gained regions (lane and region counts
// only).
bool has_new_regions_heuristic(const timeline_item& old_item, const timeline_item& new_item);

// `choices` (aligned with `old_items`) carried over to `new_items`, drawing
// only for inserted and changed items. With `redraw_changed` clear an item
// that keeps its section keeps its outcome and only its new regions are drawn.
// Fresh draws go through `memo` when one is given.
timeline_choices update_timeline_choices(util::random_engine& engine, timeline_items old_items,
                                         timeline_items new_items, timeline_choices choices,
                                         bool redraw_changed, region_draw_memo* memo = nullptr);

} // namespace osr::model

// Compiled in timeline_nodes.cpp.
#define OSR_MODEL_ITEM_NODES(prefix) OSR_PERSIST_SEQUENCE(prefix, osr::model::timeline_item)

OSR_MODEL_ITEM_NODES(extern);
