/*
 * Sets regions down on the editor's timeline, shifted in time and tracks, and clears the time
 * under each one first. The picks are sorted by source track id and start time, so the placer can
 * walk them with a single cursor that only moves forward. For each source track, run finds the
 * target track and the first item, then goes item by item while place_in_item fills the lane of
 * that item's section. Picks that land are rewritten to their new place and packed at the front of
 * the same vector; the rest are cut off at the end.
 */
#include "osr/model/editor/place_regions.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/util/uuid.hpp"
#include "osr/util/uuid_set.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace osr::model {

namespace {

// Beat 4 of an item that starts at 10 s with 120 bpm is 12 s. An index outside the items reads as
// time zero.
seconds seconds_on(const timeline_items& items, std::size_t index, audio::beats_t beats)
{
    if (index >= items.size()) {
        return seconds{0.0};
    }
    const auto& item = items[index];
    return item.start + seconds{beats.count() * 60.0 / item.bpm};
}

// Track positions are unsigned in picks (a track the order lacks reads as
// the largest value); shifting them is signed.
std::int64_t signed_index(std::size_t track_index)
{
    // The largest unsigned value becomes -1, so a missing track counts as the position just before
    // the first.
    return static_cast<std::int64_t>(track_index);
}

// The sort key of a pick, with `at` as the pick's index in the unsorted vector.
struct insert_position
{
    uuid_for<track> track_id;
    seconds start;
    std::uint32_t at;
};

// The positions read from the last, gathered by track in id order; none when
// they come in too many runs of one track to be worth it.
std::vector<insert_position> by_track_backwards(const std::vector<insert_position>& order)
{
    std::vector<uuid_for<track>> ids;
    std::vector<std::uint32_t> group(order.size());
    // Each run costs a linear search through the ids, so the number of runs is capped: 100 picks
    // may come in up to 41 runs.
    const std::size_t most_runs = order.size() / 4 + 16;
    std::size_t runs = 0;
    for (std::size_t k = order.size(); k-- > 0;) {
        // Read from the end, a pick on the same track as the one before it shares that group, so
        // only the start of a run is searched.
        if (k + 1 < order.size() && order[k].track_id == order[k + 1].track_id) {
            group[k] = group[k + 1];
            continue;
        }
        if (++runs > most_runs) {
            return {};
        }
        const auto it = std::find(ids.begin(), ids.end(), order[k].track_id);
        group[k] = static_cast<std::uint32_t>(it - ids.begin());
        if (it == ids.end()) {
            ids.push_back(order[k].track_id);
        }
    }
    std::vector<std::uint32_t> by_id(ids.size());
    for (std::size_t g = 0; g < by_id.size(); ++g) {
        by_id[g] = static_cast<std::uint32_t>(g);
    }
    std::sort(by_id.begin(), by_id.end(),
              [&](std::uint32_t x, std::uint32_t y) { return ids[x] < ids[y]; });
    std::vector<std::size_t> counts(ids.size(), 0);
    for (const auto g : group) {
        ++counts[g];
    }
    // Where each group begins in the output, with the groups laid out by track id rather than in
    // the order met.
    std::vector<std::size_t> first(ids.size(), 0);
    std::size_t at = 0;
    for (const auto g : by_id) {
        first[g] = at;
        at += counts[g];
    }
    std::vector<insert_position> gathered(order.size());
    // Filling each group forward while reading backwards reverses the picks within a track: starts
    // 5, 3, 1 come out as 1, 3, 5.
    for (std::size_t k = order.size(); k-- > 0;) {
        gathered[first[group[k]]++] = order[k];
    }
    return gathered;
}

// Holds the arrangement and the picks by reference, so the caller sees the result in its own
// variables after run. `kept` can't pass `cursor`, as each placed pick advances both.
struct placer
{
    arrangement& a;
    const timeline_items& destination;
    const timeline_items& source;
    region_lookup records;
    seconds offset;
    std::vector<timeline_pick>& picks;
    std::size_t cursor = 0;
    std::size_t kept = 0; // picks[0, kept) are placed
    util::uuid_flat_set<region> placed_ids{};

    bool more() const { return cursor < picks.size(); }
    const timeline_pick& current() const { return picks[cursor]; }

    seconds moved_start(const timeline_pick& p) const
    {
        return seconds_on(source, p.item_index, p.start) + offset;
    }
    seconds moved_end(const timeline_pick& p) const
    {
        return seconds_on(source, p.item_index, p.end) + offset;
    }

    // Skips at least the current pick, so run makes progress whenever it calls this.
    void drop_same_track_index()
    {
        const auto track_index = current().track_index;
        while (more() && current().track_index == track_index) {
            ++cursor;
        }
    }

    // May run on into the next track, which does no harm: a pick that ends before time zero is
    // dropped on any track.
    void drop_ending_before_zero()
    {
        while (more() && moved_end(current()).count() < 0.0) {
            ++cursor;
        }
    }

    // Whether at least `n` picks of track `g` from the cursor on start in
    // item `i`.
    bool run_reaches(std::size_t i, const uuid_for<track>& g, std::size_t n) const
    {
        // The limit is the one place_in_item stops at, so the count covers the picks that loop
        // will go through. It ends at `n`, as the caller asks only whether that many are there.
        const auto& item = destination[i];
        const seconds threshold{min_region_length * 60.0 / item.bpm};
        std::size_t k = cursor;
        for (; k < picks.size() && k - cursor < n && picks[k].track_id == g &&
               moved_start(picks[k]) + threshold < item.end;
             ++k) {
        }
        return k - cursor == n;
    }

    // Places the picks of track `g` that start in item `i` into `target`,
    // the target track's lane of the item's section.
    lane place_in_item(lane target, std::size_t i, const uuid_for<track>& g,
                       std::int64_t target_index, const uuid_for<track>& target_id)
    {
        // Decided before the lane is moved into the writer, since its size is needed: the writer
        // is told to copy when enough picks are coming to make that worthwhile.
        const bool copy = run_reaches(i, g, lane_writer::writes_worth_a_copy(target.size()));
        lane_writer writer(std::move(target), copy);
        const auto& item = destination[i];
        const double bpm = item.bpm;
        const seconds threshold{min_region_length * 60.0 / bpm};
        while (more() && current().track_id == g) {
            // A copy, because the slot written at the end of the loop may be the very one being
            // read.
            timeline_pick pick = current();
            seconds h = moved_start(pick);
            // A start closer to the item's end than the minimum length is left for the next item.
            // The picks are in order of start, so those after it can wait as well.
            if (h + threshold >= item.end) {
                break;
            }
            const region* record = records(pick.region_id);
            // Dropped by moving the cursor without adding to `kept`.
            if (moved_end(pick).count() < 0.0 || record == nullptr) {
                ++cursor;
                continue;
            }
            region r = *record;
            // The part before time zero is cut off from the left. With h = -1.5 s, a length of 4 s
            // and a buffer start of 2 s, the region starts at 0, lasts 2.5 s and reads its audio
            // from 3.5 s.
            if (h.count() < 0.0) {
                r.start_time = 0.0;
                r.duration_raw = r.duration_raw + h.count();
                r.buffer_start = r.buffer_start - h.count();
                // The fades must fit the shortened region: the fade in is capped first, and the
                // fade out gets at most what remains.
                r.fade_in_duration = std::min(r.fade_in_duration, r.duration_raw);
                r.fade_out_duration =
                    std::min(r.fade_out_duration, r.duration_raw - r.fade_in_duration);
                h = seconds{0.0};
            } else {
                r.start_time = (h - item.start).count() * bpm / 60.0;
            }
            // Makes room before the insert and yields the lane position for the new region. The
            // end is worked out in beats from the raw duration in seconds.
            const std::size_t p =
                writer.clear_time(a.generator, bpm, audio::beats_t{r.start_time},
                                  audio::beats_t{r.start_time + r.duration_raw * bpm / 60.0});
            // The first region placed under an id keeps it. Another with the same id, such as one
            // picked in several items of a repeated section, gets a new id so that the placed
            // regions can be told apart.
            if (!placed_ids.insert(r.id).second) {
                r.id = util::random_uuid<region>(a.generator);
                placed_ids.insert(r.id);
            }
            pick.item_index = i;
            pick.track_index = static_cast<std::size_t>(target_index);
            pick.region_index = p;
            pick.track_id = target_id;
            pick.section_id = item.section_id;
            pick.region_id = r.id;
            // Taken from `h`, which is zero by now for a region cut at time zero, and from the
            // shortened duration. This comes before the insert, which moves the region away.
            pick.start = audio::beats_t{(h - item.start).count() * bpm / 60.0};
            pick.end =
                audio::beats_t{(h.count() + r.duration_raw - item.start.count()) * bpm / 60.0};
            writer.insert(p, std::move(r));
            // Overwrites a slot at or before the cursor, whose pick has already been read.
            picks[kept++] = pick;
            ++cursor;
        }
        return std::move(writer).finish();
    }

    // The picks of a section the arrangement lacks have nowhere to go.
    void drop_in_item(std::size_t i, const uuid_for<track>& g)
    {
        const auto& item = destination[i];
        const seconds threshold{min_region_length * 60.0 / item.bpm};
        // The same limit as in place_in_item, so picks that belong to later items stay for them.
        while (more() && current().track_id == g && moved_start(current()) + threshold < item.end) {
            ++cursor;
        }
    }

    void run(std::int64_t track_offset)
    {
        while (more()) {
            // Computed from the pick's own track position, so the distances between the source
            // tracks are kept on the way to the targets.
            const std::int64_t target_index = signed_index(current().track_index) + track_offset;
            uuid_for<track> target_id;
            std::tie(a, target_id) = get_or_add_track(std::move(a), target_index);
            // No track at that position, so the picks of this source track have nowhere to go.
            if (target_id.is_nil()) {
                drop_same_track_index();
                continue;
            }
            if (moved_end(current()).count() < 0.0) {
                drop_ending_before_zero();
                continue;
            }
            // Remembered by value, because the cursor moves on while the items are filled and the
            // loop has to notice when the track changes.
            const auto g = current().track_id;
            const seconds start = moved_start(current());
            // The first item ending after the start, so a start right on a border goes to the
            // later item. One before time zero gets the first item.
            auto it =
                std::partition_point(destination.begin(), destination.end(),
                                     [start](const timeline_item& x) { return x.end <= start; });
            for (std::size_t i = item_index(it);
                 i < destination.size() && more() && current().track_id == g; ++i) {
                const auto& section_id = destination[i].section_id;
                if (a.sections.find(section_id) == nullptr) {
                    drop_in_item(i, g);
                    continue;
                }
                // The section is edited, not the item, so what is placed here shows in other items
                // with the same section too.
                a.sections = a.sections.update(section_id, [&](section s) {
                    s.regions = s.regions.update(target_id, [&](lane l) {
                        return place_in_item(std::move(l), i, g, target_index, target_id);
                    });
                    return s;
                });
            }
            if (more() && current().track_id == g) {
                drop_same_track_index(); // past the end of the timeline
            }
        }
        picks.resize(kept);
    }
};

} // namespace

std::pair<arrangement, std::vector<timeline_pick>>
place_regions(arrangement a, const editor& e, persist::table<region> regions,
              std::vector<timeline_pick> picks, const timeline_state& source, seconds offset,
              std::int64_t track_offset)
{
    // The table is a parameter of this function and so outlives the call that looks regions up in
    // it.
    return place_regions(
        std::move(a), e, [&](const uuid_for<region>& id) { return regions.find(id); },
        std::move(picks), source, offset, track_offset);
}

std::pair<arrangement, std::vector<timeline_pick>>
place_regions(arrangement a, const editor& e, region_lookup records,
              std::vector<timeline_pick> picks, const timeline_state& source, seconds offset,
              std::int64_t track_offset)
{
    // Sorted against the source items, because the picks' item indices and beats refer to that
    // timeline and not to the editor's.
    picks = sort_picks_to_insert(source.items, std::move(picks));
    placer p{a, e.timeline.items, source.items, records, offset, picks};
    p.placed_ids.reserve(picks.size());
    p.run(track_offset);
    return {std::move(a), std::move(picks)};
}

std::vector<timeline_pick> sort_picks_to_insert(const timeline_items& items,
                                                std::vector<timeline_pick> picks)
{
    // Each start is looked up once, not per comparison; the positions sort
    // with their keys beside them, and make the same moves as the picks would.
    std::vector<insert_position> order(picks.size());
    // Starts are compared in seconds, since beats of items with different tempos or starts can't
    // be compared directly.
    for (std::size_t k = 0; k < picks.size(); ++k) {
        order[k] = {picks[k].track_id, seconds_on(items, picks[k].item_index, picks[k].start),
                    static_cast<std::uint32_t>(k)};
    }
    const auto before = [](const insert_position& x, const insert_position& y) {
        if (x.track_id != y.track_id) {
            return x.track_id < y.track_id;
        }
        return x.start < y.start;
    };
    // Picks as a cut leaves them (later items first, each lane from its end)
    // come in this order track by track when read backwards. Gathered so and
    // then distinct and in order, they are in the one order a sort gives.
    auto gathered = by_track_backwards(order);
    // Empty means too many runs, or no picks at all. Two picks of one track with equal starts fail
    // the strict check and go to the sort as well.
    if (!gathered.empty() &&
        std::adjacent_find(gathered.begin(), gathered.end(), [&](const auto& x, const auto& y) {
            return !before(x, y);
        }) == gathered.end()) {
        order = std::move(gathered);
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    std::vector<timeline_pick> sorted;
    sorted.reserve(picks.size());
    for (const auto& p : order) {
        sorted.push_back(std::move(picks[p.at]));
    }
    return sorted;
}

} // namespace osr::model
