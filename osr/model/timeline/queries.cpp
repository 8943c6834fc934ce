/*
 * Finds what lies at a time on the timeline, which region of a track sounds there, and where a
 * picked region went after an edit. Items follow one another in time order, so a time is located
 * by binary search, and an item's overhang list carries the earlier tails still in force, which
 * saves walking back. A pick starts with its item and track, then gains the section, and gains
 * region fields last, so it can name a section and still hold no region. Lanes are searched in
 * beats counted from the item's start, converted with that item's own tempo.
 */
#include "osr/model/timeline/queries.hpp"

#include <algorithm>
#include <bit>

namespace osr::model {

namespace {

uuid_for<track> track_at(const arrangement& a, std::int64_t track_index)
{
    // An index outside the track order, negative included, gives a default id rather than an
    // error, and the callers carry it on into the lane lookup and the pick.
    if (track_index < 0 || static_cast<std::uint64_t>(track_index) >= a.track_order.size()) {
        return {};
    }
    return a.track_order[static_cast<std::size_t>(track_index)];
}

// The lane of `track` in the section of `item`; null when the section or the
// lane is missing (a placeholder item has neither).
const lane* lane_of(const arrangement& a, const timeline_item& item, uuid_for<track> track)
{
    const section* s = a.sections.find(item.section_id);
    return s != nullptr ? s->regions.find(track) : nullptr;
}

// Beats become seconds at the item's tempo: beat 3 of an item at 4 s and 120 bpm starts at 5.5 s.
// A placeholder keeps the default tempo of 120, so the division holds there too.
seconds region_start_seconds(const timeline_item& item, const region& r)
{
    return seconds{item.start.count() + r.start_time * 60.0 / item.bpm};
}

// A region belongs to a placed section only when it starts at least 0.01
// beat before the item's end.
bool starts_inside(const timeline_item& item, const region& r)
{
    return item.end.count() - region_start_seconds(item, r).count() >=
           min_start_gap * 60.0 / item.bpm;
}

// Writes the region fields only; the caller has already set item, section and track. Start and end
// are beats from the item's start, not timeline times.
void fill_region(timeline_pick& pick, const lane& regions, std::size_t k, double bpm,
                 bool with_audio)
{
    const auto& r = regions[k];
    pick.region_index = k;
    pick.region_id = r.id;
    if (with_audio) {
        pick.audio_id = r.audio_id;
    }
    pick.start = audio::beats_t{r.start_time};
    pick.end = audio::beats_t{r.start_time + region_duration(regions, k, bpm)};
}

timeline_pick pick_without_region(std::size_t item_index, std::int64_t track_index,
                                  uuid_for<track> track)
{
    timeline_pick pick;
    pick.item_index = item_index;
    pick.track_index = static_cast<std::size_t>(track_index);
    pick.track_id = track;
    return pick;
}

// The pick of the region at region_index of `regions`, the lane of `track`
// in the item's section (null when there is none).
timeline_pick pick_in_lane(const timeline_items& items, std::size_t item_index,
                           std::int64_t track_index, uuid_for<track> track, const lane* regions,
                           std::size_t region_index)
{
    // An index past the end falls back to item 0 with no section. repick_in_lane relies on that
    // missing section to return before it indexes the items.
    if (item_index >= items.size()) {
        return pick_without_region(0, track_index, track);
    }
    const auto& item = items[item_index];
    auto pick = pick_without_region(item_index, track_index, track);
    // Set before the region is tested, so a pick that finds no region still tells an existing
    // section from a placeholder or a missing item.
    pick.section_id = item.section_id;
    if (regions == nullptr || region_index >= regions->size() ||
        !starts_inside(item, (*regions)[region_index])) {
        return pick;
    }
    fill_region(pick, *regions, region_index, item.bpm, false);
    return pick;
}

// An item ending exactly at `t` is passed over: with items 0 to 4 s and 4 to 8 s, `t` = 4 gives
// the second. Placeholders last no time, so one standing at `t` is passed over too.
timeline_items_iterator first_ending_after(const timeline_items& items, seconds t)
{
    return std::partition_point(items.begin(), items.end(),
                                [t](const timeline_item& item) { return item.end <= t; });
}

} // namespace

seconds timeline_length(const timeline_items& items)
{
    return items.empty() ? seconds{0.0} : items.back().end;
}

seconds timeline_length_with_overhangs(const timeline_items& items)
{
    if (items.empty()) {
        return seconds{0.0};
    }
    // The last item is enough: its list holds the tails of earlier items still sounding at its
    // start as well as its own, and the latest end is at the back.
    const auto& last = items.back();
    if (!last.overhangs.empty() && last.overhangs.back().end > last.end) {
        return last.overhangs.back().end;
    }
    return last.end;
}

// Reaching the end is not enough while the state is not done, since more items may still follow.
bool timeline_finished(const timeline_state& state, seconds position)
{
    return state.done && position >= timeline_length_with_overhangs(state.items);
}

seconds timeline_next(const timeline_items& items, seconds position)
{
    if (items.empty()) {
        return seconds{0.0};
    }
    // The start must lie strictly after `position`, so asking again from a start moves on: with
    // starts 0, 4 and 8, position 4 gives 8. From the last start onwards the answer is the
    // timeline's end.
    const auto it =
        std::partition_point(items.begin(), items.end(),
                             [position](const timeline_item& i) { return i.start <= position; });
    return it != items.end() ? it->start : items.back().end;
}

seconds timeline_prev(const timeline_items& items, seconds position)
{
    // Finds the item under `position` and steps to the one before it: with items 0 to 4 s and 4 to
    // 8 s, position 5 gives 0. At or past the end, the last item's start is returned.
    const auto it =
        std::partition_point(items.begin(), items.end(),
                             [position](const timeline_item& i) { return position >= i.end; });
    return it == items.begin() ? seconds{0.0} : std::prev(it)->start;
}

time_pos timeline_end_pos(const timeline_items& items)
{
    if (items.empty()) {
        return {};
    }
    return time_pos::section_end(items, items.size() - 1);
}

std::pair<time_pos, time_pos> timeline_region_range(timeline_items_iterator item,
                                                    const lane& regions, lane_iterator region)
{
    const std::size_t index = item_index(item);
    const double start = region->start_time;
    return {{item->section_id, index, audio::beats_t{start}},
            {item->section_id, index,
             audio::beats_t{start + region_duration(regions, region, item->bpm)}}};
}

bool for_each_timeline_item_at(const timeline_items& items, seconds time,
                               const persist::set<std::size_t>& indices,
                               const std::function<bool(timeline_items_iterator)>& visit)
{
    if (items.empty()) {
        return false;
    }
    auto c = first_ending_after(items, time);
    // Past the end the last item stands in, because its list is where tails sounding beyond the
    // timeline are found. It is then visited itself as well, although it has ended.
    if (c == items.end()) {
        --c;
    }
    // The list also holds the item's own tail, so a visitor that keeps returning false can be
    // given the same item twice.
    const auto visit_tails = [&](bool named) {
        for (const auto& o : c->overhangs) {
            if (o.start <= time && time < o.end && o.item_index < items.size() &&
                (indices.count(o.item_index) != 0) == named &&
                visit(items.begin() + static_cast<std::ptrdiff_t>(o.item_index))) {
                return true;
            }
        }
        return false;
    };
    return visit_tails(true) || visit(c) || visit_tails(false);
}

timeline_pick pick_timeline(const arrangement& a, const timeline_items& items,
                            std::size_t item_index, std::int64_t track_index,
                            std::size_t region_index)
{
    const auto track = track_at(a, track_index);
    const lane* regions =
        item_index < items.size() ? lane_of(a, items[item_index], track) : nullptr;
    return pick_in_lane(items, item_index, track_index, track, regions, region_index);
}

timeline_pick pick_timeline(const arrangement& a, const timeline_items& items,
                            std::int64_t track_index, seconds time,
                            const persist::set<std::size_t>& indices)
{
    const auto track = track_at(a, track_index);
    auto pick = pick_without_region(0, track_index, track);
    for_each_timeline_item_at(items, time, indices, [&](timeline_items_iterator it) {
        const auto& item = *it;
        // Overwritten on each visit, also when the visit is then rejected, so a pick without
        // region names the last item tried.
        pick.item_index = item_index(it);
        pick.section_id = item.section_id;
        const lane* regions = lane_of(a, item, track);
        if (regions == nullptr) {
            return false;
        }
        // For an item reached through its tail this beat lies past the section's length: an item
        // from 0 to 4 s at 120 bpm has 8 beats, and time 5 s looks up beat 10.
        const auto r = region_at(
            *regions, audio::beats_t{(time.count() - item.start.count()) * item.bpm / 60.0},
            item.bpm);
        if (r == regions->end() || !starts_inside(item, *r)) {
            return false;
        }
        fill_region(pick, *regions, static_cast<std::size_t>(r - regions->begin()), item.bpm, true);
        return true;
    });
    return pick;
}

void pick_timeline(const arrangement& a, const timeline_items& items, std::int64_t track_index,
                   seconds from, seconds to,
                   const std::function<bool(const timeline_pick&)>& predicate)
{
    const auto track = track_at(a, track_index);
    // Starts at the first item that ends at or after `from` or has a tail reaching it. The
    // condition stays true for later items, as the binary search needs: a tail is dropped only
    // once an item starts at or after its end.
    const auto m =
        std::partition_point(items.begin(), items.end(), [from](const timeline_item& item) {
            const bool tail_reaches = !item.overhangs.empty() && item.overhangs.back().end >= from;
            return !(item.end >= from || tail_reaches);
        });
    auto pick = pick_without_region(item_index(m), track_index, track);
    bool stop = false;
    // The item index advances with the iterator, also for items skipped because they lack the
    // lane.
    for (auto it = m; it != items.end() && !stop; ++it, ++pick.item_index) {
        const auto& item = *it;
        if (item.start >= to) {
            break;
        }
        const lane* regions = lane_of(a, item, track);
        if (regions == nullptr) {
            continue;
        }
        std::size_t i = 0;
        // Only an item already running at `from` is entered midway; later ones are read from their
        // first region. With `from` at 6 s, an item at 4 s and 90 bpm is entered at beat 3.
        if (item.start < from) {
            const auto after = region_after(
                *regions, audio::beats_t{(from.count() - item.start.count()) * item.bpm / 60.0},
                item.bpm);
            i = static_cast<std::size_t>(after - regions->begin());
        }
        pick.section_id = item.section_id;
        pick.region_index = i;
        for (; i < regions->size() && !stop; ++i) {
            const auto& r = (*regions)[i];
            if (to.count() - region_start_seconds(item, r).count() <
                min_start_gap * 60.0 / item.bpm) {
                break;
            }
            fill_region(pick, *regions, i, item.bpm, true);
            // The same pick is refilled for the next region, so a predicate must copy what it
            // wants to keep.
            stop = predicate(pick);
        }
    }
}

namespace {

// repick_timeline with the lane of the pick's item and track given (null
// when there is none).
timeline_pick repick_in_lane(const arrangement& a, const timeline_items& items,
                             const timeline_pick& pick, uuid_for<track> track, const lane* regions)
{
    const auto track_index = static_cast<std::int64_t>(pick.track_index);
    // The old indices are tried first, which settles the common case of an untouched lane without
    // a search. A missing item or a placeholder ends the attempt here.
    auto r = pick_in_lane(items, pick.item_index, track_index, track, regions, pick.region_index);
    if (r.region_id == pick.region_id || r.section_id.is_nil()) {
        return r;
    }
    if (regions != nullptr) {
        // The region may have changed index within its lane, for example when another was inserted
        // before it. It goes through pick_in_lane again, so it must still start inside the item.
        const auto found = std::find_if(regions->begin(), regions->end(),
                                        [&](const region& x) { return x.id == pick.region_id; });
        if (found != regions->end()) {
            r = pick_in_lane(items, pick.item_index, track_index, track, regions,
                             static_cast<std::size_t>(found - regions->begin()));
            if (r.region_id == pick.region_id) {
                return r;
            }
        }
    }
    const auto& item = items[pick.item_index];
    // Last resort: the old beats are placed with the item's present start and tempo, and that span
    // of the track is searched across items by region id. Beats 2 to 6 of an item at 4 s and 120
    // bpm give 5 to 7 s. Without a match a default pick is returned.
    const seconds from{pick.start.count() * 60.0 / item.bpm + item.start.count()};
    const seconds to{pick.end.count() * 60.0 / item.bpm + item.start.count()};
    timeline_pick kept;
    pick_timeline(a, items, track_index, from, to, [&](const timeline_pick& offered) {
        if (offered.region_id != pick.region_id) {
            return false;
        }
        kept = offered;
        return true;
    });
    return kept;
}

} // namespace

timeline_pick repick_timeline(const arrangement& a, const timeline_items& items,
                              const timeline_pick& pick)
{
    const auto track = track_at(a, static_cast<std::int64_t>(pick.track_index));
    const lane* regions =
        pick.item_index < items.size() ? lane_of(a, items[pick.item_index], track) : nullptr;
    return repick_in_lane(a, items, pick, track, regions);
}

// Keeps references to both arguments and caches pointers to lanes, so the arrangement and items
// must outlive it unchanged. The slot count is a power of two for the mask in the lookup: 0 picks
// give 1 slot, 100 give 128, and 5000 give 1024.
timeline_repicker::timeline_repicker(const arrangement& a, const timeline_items& items,
                                     std::size_t picks)
    : a_(a), items_(items), slots_(std::bit_ceil(std::clamp<std::size_t>(picks, 1, 1024)))
{
}

timeline_pick timeline_repicker::operator()(const timeline_pick& pick)
{
    const auto track_index = static_cast<std::int64_t>(pick.track_index);
    // Tracks of one item land in neighbouring slots, items some way apart.
    auto& slot = slots_[(pick.item_index * 37 + pick.track_index) & (slots_.size() - 1)];
    // The full item and track are compared, so a collision costs another lookup but cannot return
    // the wrong lane. With 128 slots, item 2 track 3 and item 0 track 77 share slot 77. `used`
    // tells an empty slot from item 0, track 0.
    if (!slot.used || slot.item_index != pick.item_index || slot.track_index != track_index) {
        slot.used = true;
        slot.item_index = pick.item_index;
        slot.track_index = track_index;
        slot.track_id = track_at(a_, track_index);
        slot.regions = pick.item_index < items_.size()
                           ? lane_of(a_, items_[pick.item_index], slot.track_id)
                           : nullptr;
    }
    return repick_in_lane(a_, items_, pick, slot.track_id, slot.regions);
}

std::vector<timeline_event> get_timeline_events(const timeline_state& state,
                                                const persist::table<section>& sections,
                                                seconds from, seconds to)
{
    std::vector<timeline_event> events;
    const auto& items = state.items;
    for (auto it = first_ending_after(items, from); it != items.end(); ++it) {
        const auto& item = *it;
        if (item.start >= to) {
            break;
        }
        // A placeholder stands for a section that is not there: no start.
        if (!item.section_id.is_nil()) {
            const section* s = sections.find(item.section_id);
            events.push_back({item.start.count(), timeline_event_kind::section_start,
                              s != nullptr ? s->name : std::string{}});
        }
        if (item_index(it) + 1 == items.size()) {
            if (!state.done) {
                events.push_back({item.end.count(), timeline_event_kind::timeline_end, {}});
            } else {
                events.push_back({item.end.count(), timeline_event_kind::final_end, {}});
                // Never earlier than the final end, so time order holds; with no longer tail both
                // events carry the same time.
                events.push_back({timeline_length_with_overhangs(items).count(),
                                  timeline_event_kind::final_overhang_end,
                                  {}});
            }
        }
    }
    return events;
}

} // namespace osr::model
