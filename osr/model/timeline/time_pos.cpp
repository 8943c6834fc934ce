/*
 * Converts between seconds and musical positions, which name a timeline item by index and count
 * beats from its start. Distances, sums and differences go through to_seconds, and new positions
 * come back through from_seconds, so each item's own tempo is applied. Lookups go by index and do
 * not compare the section identifier, so a position used with other items than its own may land in
 * a different section. The searches by time rely on the items being in time order.
 */
#include "osr/model/timeline/time_pos.hpp"

#include <algorithm>
#include <cmath>

namespace osr::model {

namespace {

constexpr double edge_tolerance = 0.001; // beats

// The inverse of from_seconds: 6 beats at 90 bpm in an item starting at 8 s give 6 / 90 * 60 + 8 =
// 12 s.
seconds time_of(const timeline_item& item, double beats)
{
    return seconds{beats / item.bpm * 60.0 + item.start.count()};
}

// End of the time an item holds: its own end, or later while its tails sound.
seconds reach(const timeline_item& item, bool with_overhangs)
{
    // The last overhang is taken as the latest to stop, so the list must keep that order. The
    // maximum covers a tail that stops before the item's own end.
    if (with_overhangs && !item.overhangs.empty()) {
        return std::max(item.end, item.overhangs.back().end);
    }
    return item.end;
}

} // namespace

seconds time_pos::to_seconds(const timeline_items& items) const
{
    if (index >= items.size()) {
        return seconds{0.0};
    }
    return time_of(items[index], beats.count());
}

time_pos time_pos::from_seconds(const timeline_items& items, seconds t)
{
    if (items.empty()) {
        return {};
    }
    auto it = std::partition_point(items.begin(), items.end(),
                                   [t](const timeline_item& item) { return item.end <= t; });
    // Past the last item, the position stays in that item with beats beyond its length. A time
    // before the first item becomes negative beats in the first.
    if (it == items.end()) {
        --it;
    }
    return {it->section_id, item_index(it),
            audio::beats_t{(t.count() - it->start.count()) * it->bpm / 60.0}};
}

time_pos time_pos::section_begin(const timeline_items& items, std::size_t index,
                                 audio::beats_t beats)
{
    if (index >= items.size()) {
        return {};
    }
    return section_begin(items[index], index, beats);
}

time_pos time_pos::section_begin(timeline_items_iterator item, audio::beats_t beats)
{
    return section_begin(*item, item_index(item), beats);
}

time_pos time_pos::section_begin(const timeline_item& item, std::size_t index, audio::beats_t beats)
{
    return {item.section_id, index, beats};
}

time_pos time_pos::section_end(const timeline_items& items, std::size_t index)
{
    if (index >= items.size()) {
        return {};
    }
    return section_end(items[index], index);
}

time_pos time_pos::section_end(timeline_items_iterator item)
{
    return section_end(*item, item_index(item));
}

time_pos time_pos::section_end(const timeline_item& item, std::size_t index)
{
    return {item.section_id, index, item.beats};
}

time_pos time_pos::section_edge_prev(const timeline_items& items) const
{
    // An index equal to the number of items also passes and gives the end of the last one. At
    // index 2, beat 0.0004 becomes the end of item 1.
    if (std::abs(beats.count()) < edge_tolerance && index >= 1 && index <= items.size()) {
        return section_end(items, index - 1);
    }
    return *this;
}

time_pos time_pos::section_edge_next(const timeline_items& items) const
{
    // The bound is tested first so that items[index] is valid; it also leaves the end of the last
    // item unchanged.
    if (index + 1 < items.size() &&
        std::abs(items[index].beats.count() - beats.count()) < edge_tolerance) {
        return {items[index + 1].section_id, index + 1, audio::beats_t{0.0}};
    }
    return *this;
}

seconds time_pos::distance(const timeline_items& items, const time_pos& other) const
{
    // Positive when `other` lies later than this position.
    return other.to_seconds(items) - to_seconds(items);
}

time_pos time_pos::add(const timeline_items& items, const time_pos& other) const
{
    // Both operands count from time zero, so positions at 3 s and 2 s add up to the one at 5 s,
    // whichever items they lie in.
    return from_seconds(items, to_seconds(items) + other.to_seconds(items));
}

time_pos time_pos::add(const timeline_items& items, seconds d) const
{
    return from_seconds(items, to_seconds(items) + d);
}

time_pos time_pos::sub(const timeline_items& items, const time_pos& other) const
{
    return from_seconds(items, to_seconds(items) - other.to_seconds(items));
}

time_pos time_pos::sub(const timeline_items& items, seconds d) const
{
    return from_seconds(items, to_seconds(items) - d);
}

time_pos timeline_pick::start_time_pos(const timeline_items& items) const
{
    return time_pos::section_begin(items, item_index, start);
}

time_pos timeline_pick::end_time_pos(const timeline_items& items) const
{
    return time_pos::section_begin(items, item_index, end);
}

seconds timeline_pick::to_seconds(const timeline_items& items, audio::beats_t b) const
{
    if (item_index >= items.size()) {
        return seconds{0.0};
    }
    return time_of(items[item_index], b.count());
}

std::pair<seconds, seconds> timeline_pick::range(const timeline_items& items) const
{
    // With an item index outside the items both ends read 0, and so does duration().
    return {to_seconds(items, start), to_seconds(items, end)};
}

seconds timeline_pick::duration(const timeline_items& items) const
{
    const auto [from, to] = range(items);
    return to - from;
}

timeline_items_iterator timeline_item_at(const timeline_items& items, seconds t,
                                         timeline_pos_opt options)
{
    // The search needs limits that do not fall from one item to the next. For items ending at 4 s
    // and 8 s without overhangs, t = 4 finds the second by default and the first with include_end.
    return std::partition_point(items.begin(), items.end(), [&](const timeline_item& item) {
        const seconds limit = reach(item, options.with_overhangs);
        return options.include_end ? limit < t : limit <= t;
    });
}

timeline_items_iterator timeline_item_at(const timeline_items& items, const time_pos& position)
{
    return position.index < items.size()
               ? items.begin() + static_cast<std::ptrdiff_t>(position.index)
               : items.end();
}

} // namespace osr::model
