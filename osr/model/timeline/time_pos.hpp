#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/items.hpp"
#include "osr/util/beats.hpp"

#include <cstddef>
#include <utility>

namespace osr::model {

// A musical position: a timeline item and beats from its start (may be
// negative or past the item's length). The zero position has a nil section,
// index 0 and 0 beats.
struct time_pos
{
    uuid_for<section> section_id; // of the item at `index`, for reference
    std::size_t index = 0;
    audio::beats_t beats{0.0};

    // 0 when `index` lies outside the items.
    seconds to_seconds(const timeline_items& items) const;
    static time_pos from_seconds(const timeline_items& items, seconds t);

    // The zero position when `index` lies outside the items.
    static time_pos section_begin(const timeline_items& items, std::size_t index,
                                  audio::beats_t beats);
    static time_pos section_begin(timeline_items_iterator item, audio::beats_t beats);
    static time_pos section_begin(const timeline_item& item, std::size_t index,
                                  audio::beats_t beats);
    static time_pos section_end(const timeline_items& items, std::size_t index);
    static time_pos section_end(timeline_items_iterator item);
    static time_pos section_end(const timeline_item& item, std::size_t index);

    // The start of an item as the end of the one before it, and the end of an
    // item as the start of the one after it; other positions unchanged.
    time_pos section_edge_prev(const timeline_items& items) const;
    time_pos section_edge_next(const timeline_items& items) const;

    // Arithmetic goes through seconds, so it works across tempo changes.
    seconds distance(const timeline_items& items, const time_pos& other) const;
    time_pos add(const timeline_items& items, const time_pos& other) const;
    time_pos add(const timeline_items& items, seconds d) const;
    time_pos sub(const timeline_items& items, const time_pos& other) const;
    time_pos sub(const timeline_items& items, seconds d) const;

    bool operator==(const time_pos&) const = default;
};

// One region placed in one timeline item.
struct timeline_pick
{
    std::size_t item_index = 0;
    std::size_t track_index = 0;  // position in the track order
    std::size_t region_index = 0; // position in its lane
    uuid_for<track> track_id;
    uuid_for<section> section_id;
    uuid_for<region> region_id;
    uuid_for<audio_file_tag> audio_id;
    audio::beats_t start{0.0}; // beats from the item's start
    audio::beats_t end{0.0};

    time_pos start_time_pos(const timeline_items& items) const;
    time_pos end_time_pos(const timeline_items& items) const;
    // Seconds of `b` beats into the pick's item; 0 when it lies outside.
    seconds to_seconds(const timeline_items& items, audio::beats_t b) const;
    std::pair<seconds, seconds> range(const timeline_items& items) const;
    seconds duration(const timeline_items& items) const;

    bool operator==(const timeline_pick&) const = default;
};

struct timeline_pos_opt
{
    bool include_end = false;    // an item whose end equals the time still holds it
    bool with_overhangs = false; // an item holds a time until its tails have stopped
};

// The first item that still holds `t`, or the end iterator.
timeline_items_iterator timeline_item_at(const timeline_items& items, seconds t,
                                         timeline_pos_opt options = {});
// The item at the position's index, or the end iterator.
timeline_items_iterator timeline_item_at(const timeline_items& items, const time_pos& position);

// Index of an item iterator.
inline std::size_t item_index(timeline_items_iterator it)
{
    return it.index();
}

} // namespace osr::model
