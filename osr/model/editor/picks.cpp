/*
 * Orders, re-aims, copies and splits picked regions. A selection is an unordered table, so
 * sort_picks_to_delete first turns it into the removal order, packing the order into one integer
 * per pick where it fits and comparing picks where it does not. copy_regions walks that order,
 * which puts the picks of one lane side by side, and hands out copies and picks under matching new
 * ids. split_at works on the arrangement and editor passed in, and replaces the selection only
 * when a region was really split.
 */
#include "osr/model/editor/picks.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/timeline/queries.hpp"
#include "osr/model/timeline/snap.hpp"
#include "osr/util/kept_buffer.hpp"
#include "osr/util/uuid.hpp"
#include "osr/util/uuid_set.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace osr::model {

namespace {

// The shortest piece a split may leave on either side.
constexpr double min_split = 0.01; // beats

[[noreturn]] void bad_pick()
{
    throw std::runtime_error("bad region pick!!!");
}

using keyed_index = std::pair<std::uint64_t, std::uint32_t>;

// Scratch kept between edits.
struct kept_order;
// A tag apart from kept_order: both buffers have the same type and are in use at once during the
// radix sort.
struct kept_sorted_order;
struct kept_pick_pointers;

// Sorts (key, index) pairs by key, eleven bits a pass from the lowest, with
// `out` for scratch: keys below 2^bits.
void radix_sort(std::vector<keyed_index>& v, std::vector<keyed_index>& out, unsigned bits)
{
    // Each pass is stable, so the order made by lower digits survives among equal higher digits.
    // With 25 bits the shifts are 0, 11 and 22, three passes; with 0 bits nothing runs and `v`
    // stays as it is.
    constexpr unsigned digit = 11;
    out.resize(v.size());
    std::vector<std::uint32_t> counts(std::size_t{1} << digit);
    for (unsigned shift = 0; shift < bits; shift += digit) {
        std::fill(counts.begin(), counts.end(), 0u);
        const auto digit_of = [&](const auto& x) { return (x.first >> shift) & ((1u << digit) - 1); };
        for (const auto& x : v) {
            ++counts[digit_of(x)];
        }
        // Turns counts into first output positions: counts 2, 0, 3 become 0, 2, 2. The exchange
        // stores the running total and yields the old count to add to it.
        std::uint32_t at = 0;
        for (auto& c : counts) {
            at += std::exchange(c, at);
        }
        for (const auto& x : v) {
            out[counts[digit_of(x)]++] = x;
        }
        // After the swap the result of the pass is in `v` again, so the caller finds the sorted
        // pairs there whatever the number of passes.
        v.swap(out);
    }
}

} // namespace

namespace detail {

// Inserting an id succeeds only the first time it is met, so the picks kept stay in their input
// order.
std::vector<timeline_pick> one_pick_per_region(const std::vector<timeline_pick>& picks)
{
    util::uuid_flat_set<region> seen;
    seen.reserve(picks.size());
    std::vector<timeline_pick> kept;
    kept.reserve(picks.size());
    for (const auto& p : picks) {
        if (seen.insert(p.region_id).second) {
            kept.push_back(p);
        }
    }
    return kept;
}

// Works best with the picks of one lane next to each other: the lane and its copied ids are
// remembered only until the item or track changes.
void point_picks_at_regions(const arrangement& a, const timeline_items& items,
                            std::vector<timeline_pick>& picks)
{
    // The lane of the last item and track, with its ids copied out once a
    // pick needed one.
    std::size_t item = items.size();
    // `item` starts one past the last valid index, so the first pick that passes the range check
    // looks up its lane, even on track 0.
    std::size_t track = 0;
    const lane* regions = nullptr;
    std::vector<uuid_for<region>> ids;
    bool copied = false;
    for (auto& p : picks) {
        if (p.item_index >= items.size() || p.track_index >= a.track_order.size()) {
            continue;
        }
        if (p.item_index != item || p.track_index != track) {
            item = p.item_index;
            track = p.track_index;
            const section* s = a.sections.find(items[item].section_id);
            regions = s != nullptr ? s->regions.find(a.track_order[track]) : nullptr;
            copied = false;
        }
        // Without a section or lane there is nothing to search, and a pick that already names its
        // region needs no search; both stay unchanged.
        if (regions == nullptr ||
            (p.region_index < regions->size() && (*regions)[p.region_index].id == p.region_id)) {
            continue;
        }
        // The ids are laid out in one plain vector on the first miss in a lane, so further misses
        // there scan that vector instead of the chunked lane.
        if (!copied) {
            ids.clear();
            regions->for_each_chunk([&](const region* first, const region* last) {
                for (; first != last; ++first) {
                    ids.push_back(first->id);
                }
            });
            copied = true;
        }
        const auto it = std::find(ids.begin(), ids.end(), p.region_id);
        if (it != ids.end()) {
            p.region_index = static_cast<std::size_t>(it - ids.begin());
        }
    }
}

} // namespace detail

std::size_t find_region_for_remove(const lane& regions, const timeline_pick& pick)
{
    return detail::find_region_index(regions, pick);
}

// Two picks of one region, as with a section repeated in several items, give two copies, each with
// an id of its own.
regions_copy copy_regions(const arrangement& a, const region_selection& sel,
                          util::random_engine& engine)
{
    regions_copy copy;
    copy.picks = sort_picks_to_delete(sel);
    const section* s = nullptr;
    const lane* l = nullptr;
    auto regions = std::move(copy.regions).transient();
    for (std::size_t k = 0; k < copy.picks.size(); ++k) {
        auto& pick = copy.picks[k];
        // The sort brings picks of one item and track together, so the section and lane lookups
        // are repeated only where the lane changes.
        const bool same_lane = k > 0 && copy.picks[k - 1].section_id == pick.section_id &&
                               copy.picks[k - 1].track_id == pick.track_id;
        if (!same_lane) {
            s = &a.sections.at(pick.section_id);
            l = &s->regions.at(pick.track_id);
        }
        region r = l->at(pick.region_index);
        // Must be checked before the new id is set: up to here the pick still carries the id of
        // the original region.
        if (r.id != pick.region_id) {
            bad_pick();
        }
        // The copy and its pick get the same id, which is how a pick leads back to its region in
        // the copied table.
        r.id = util::random_uuid<region>(engine);
        pick.region_id = r.id;
        regions.insert(std::move(r));
    }
    copy.regions = std::move(regions).persistent();
    return copy;
}

std::vector<timeline_pick> to_pick_vector(const region_selection& sel)
{
    std::vector<timeline_pick> picks;
    picks.reserve(sel.regions.size());
    for (const auto& p : sel.regions) {
        picks.push_back(p);
    }
    return picks;
}

pick_table expand_regions_selection(const arrangement& a, const timeline_state& state,
                                    std::int64_t track_index, seconds from, seconds to,
                                    pick_table picks)
{
    auto added = std::move(picks).transient();
    pick_timeline(a, state.items, track_index, from, to, [&](const timeline_pick& p) {
        added.insert(p);
        return false;
    });
    return std::move(added).persistent();
}

std::pair<arrangement, editor> split_at(arrangement a, editor e, track_id_set tracks, seconds time,
                                        bool unsnapped)
{
    const auto& items = e.timeline.items;
    const seconds t =
        unsnapped ? time : snap(e.view.grid_division, e.timeline, track_id_set{}, time).time;
    // The first item ending after `t`. A time right on the border of two items therefore falls
    // into the later one.
    const auto it = std::partition_point(items.begin(), items.end(),
                                         [t](const timeline_item& i) { return i.end <= t; });
    // Past the last item, without tracks or without the section, both values go back unchanged,
    // selection included.
    if (it == items.end() || tracks.empty() || a.sections.find(it->section_id) == nullptr) {
        return {std::move(a), std::move(e)};
    }
    const timeline_item& item = *it;
    const double bpm = item.bpm;
    // Seconds into the item as beats: at 120 bpm, 3 s on an item that starts at 1 s is beat 4.
    const double p = (t - item.start).count() * bpm / 60.0;
    std::optional<timeline_pick> split;
    // The edit is made in the section, so every item that plays this section shows the split.
    a.sections = a.sections.update(item.section_id, [&](section s) {
        for (const auto& track_id : tracks) {
            s.regions = s.regions.update(track_id, [&](lane regions) {
                const auto found = region_at(regions, audio::beats_t{p}, bpm);
                if (found == regions.end()) {
                    return regions;
                }
                const auto i = static_cast<std::size_t>(found - regions.begin());
                // A copy, because the lane it was found in is replaced below while the old values
                // are still needed.
                const region old = *found;
                const double d = region_duration(regions, i, bpm);
                const double o = p - old.start_time;
                // A cut too close to either end leaves this lane alone; other tracks may still be
                // split.
                if (o < min_split || old.start_time + d - p < min_split) {
                    return regions;
                }
                const auto id = util::random_uuid<region>(a.generator);
                // Positions are in beats, while raw durations, fades and the buffer start are in
                // seconds. At 120 bpm a region from beat 4, 8 beats long, cut at beat 6 has o = 2
                // and gives left = 1 s and right = 3 s.
                const double left = o / bpm * 60.0;
                const double right = (d - o) / bpm * 60.0;

                // The head keeps the old id, so picks of the old region now name its left part.
                // The outer fades stay, cut to the length of their piece, and the edges at the cut
                // get none.
                region head = old;
                head.duration_raw = left;
                head.fade_in_duration = std::min(old.fade_in_duration, left);
                head.fade_out_duration = 0.0;

                region tail = old;
                tail.id = id;
                tail.start_time = p;
                tail.duration_raw = right;
                // The tail starts as far into the audio as the head plays, so the sound runs on
                // across the cut.
                tail.buffer_start = old.buffer_start + left;
                tail.fade_in_duration = 0.0;
                tail.fade_out_duration = std::min(old.fade_out_duration, right);

                // The tail goes right behind the head, which keeps the lane in order of start.
                regions = regions.set(i, std::move(head)).insert(i + 1, std::move(tail));
                // Overwritten on each track that splits, so the last one in the set's order is
                // left for the selection.
                split = timeline_pick{item_index(it),
                                      static_cast<std::size_t>(find_track(a, track_id)),
                                      i + 1,
                                      track_id,
                                      item.section_id,
                                      id,
                                      old.audio_id,
                                      audio::beats_t{p},
                                      audio::beats_t{old.start_time + d}};
                return regions;
            });
        }
        return s;
    });
    if (split) {
        e.selection = region_selection{single_pick_set(*split)};
    }
    return {std::move(a), std::move(e)};
}

pick_table single_pick_set(const timeline_pick& pick)
{
    return pick_table{}.insert(pick);
}

std::vector<timeline_pick> sort_picks_to_delete(const region_selection& sel)
{
    // The order as one number per pick (item down, track rank up, lane
    // position down), sorted by digits. Distinct numbers have one sorted
    // order, the one the general sort gives; picks at one position go the
    // general way, which decides their order.
    auto picks = util::take_kept<std::vector<const timeline_pick*>, kept_pick_pointers>();
    auto order = util::take_kept<std::vector<keyed_index>, kept_order>();
    picks.reserve(sel.regions.size());
    order.reserve(sel.regions.size());
    // Has to run on each way out, so that both buffers go back for the next edit.
    const auto done = [&] {
        util::give_back<std::vector<const timeline_pick*>, kept_pick_pointers>(std::move(picks));
        util::give_back<std::vector<keyed_index>, kept_order>(std::move(order));
    };
    // The tracks in the order met, each found through its pick's track
    // position (almost always the same track for one position).
    std::vector<uuid_for<track>> tracks;
    struct seen_track
    {
        uuid_for<track> id;
        std::uint32_t met = 0;
        bool used = false;
    };
    // A small cache in front of the linear search in `tracks`. Track positions 3 and 67 share a
    // slot, hence the comparison of ids before a slot is trusted.
    std::array<seen_track, 64> recent{};
    std::size_t last_item = 0;
    std::size_t last_index = 0;
    for (const auto& p : sel.regions) {
        auto& slot = recent[p.track_index % recent.size()];
        if (!slot.used || slot.id != p.track_id) {
            const auto it = std::find(tracks.begin(), tracks.end(), p.track_id);
            // The number is taken before the push: for a new track it equals the old size of
            // `tracks`, and the push may invalidate `it`.
            slot = {p.track_id, static_cast<std::uint32_t>(it - tracks.begin()), true};
            if (it == tracks.end()) {
                tracks.push_back(p.track_id);
            }
        }
        // For now the key holds only the number of the track in order met; the full key needs the
        // largest indices and the ranks, known after this loop.
        order.emplace_back(slot.met, static_cast<std::uint32_t>(picks.size()));
        // Points into the selection's table, which stays untouched while the pointers are in use.
        picks.push_back(&p);
        last_item = std::max(last_item, p.item_index);
        last_index = std::max(last_index, p.region_index);
    }
    std::vector<std::uint32_t> by_id(tracks.size());
    for (std::uint32_t k = 0; k < by_id.size(); ++k) {
        by_id[k] = k;
    }
    std::sort(by_id.begin(), by_id.end(),
              [&](std::uint32_t x, std::uint32_t y) { return tracks[x] < tracks[y]; });
    // Inverts by_id: from the order a track was met to its place among the sorted ids.
    std::vector<std::uint64_t> rank(tracks.size());
    for (std::size_t k = 0; k < by_id.size(); ++k) {
        rank[by_id[k]] = k;
    }
    const auto index_bits = static_cast<unsigned>(std::bit_width(last_index));
    const auto rank_bits = static_cast<unsigned>(std::bit_width(tracks.size()));
    const auto item_bits = static_cast<unsigned>(std::bit_width(last_item));
    // The three fields must fit one 64-bit key without overlap; otherwise the comparing sort does
    // the work.
    if (index_bits + rank_bits + item_bits > 64) {
        done();
        return sort_picks_to_delete(to_pick_vector(sel));
    }
    for (auto& [key, at] : order) {
        const auto& p = *picks[at];
        // Subtracting from the largest value turns descending order into ascending keys.
        const std::uint64_t item = last_item - p.item_index;
        const std::uint64_t index = last_index - p.region_index;
        // With last_item 2, last_index 5 and three tracks, the fields take 2, 2 and 3 bits. A pick
        // in item 1, rank 2, position 4 gets ((1 << 2 | 2) << 3) | 1 = 49.
        key = (((item << rank_bits) | rank[key]) << index_bits) | index;
    }
    {
        auto out = util::take_kept<std::vector<keyed_index>, kept_sorted_order>();
        radix_sort(order, out, index_bits + rank_bits + item_bits);
        util::give_back<std::vector<keyed_index>, kept_sorted_order>(std::move(out));
    }
    if (std::adjacent_find(order.begin(), order.end(), [](const auto& x, const auto& y) {
            return x.first == y.first;
        }) != order.end()) {
        done();
        return sort_picks_to_delete(to_pick_vector(sel));
    }
    // This buffer is not given back here, since it is the result and leaves with the caller.
    auto sorted = util::take_kept<std::vector<timeline_pick>, detail::kept_picks>();
    sorted.reserve(picks.size());
    for (const auto& [key, at] : order) {
        sorted.push_back(*picks[at]);
    }
    done();
    return sorted;
}

std::vector<timeline_pick> sort_picks_to_delete(std::vector<timeline_pick> picks)
{
    // Over picks and over the positions below.
    const auto before = [](const auto& a, const auto& b) {
        if (a.item_index != b.item_index) {
            return a.item_index > b.item_index;
        }
        if (a.track_id != b.track_id) {
            return a.track_id < b.track_id;
        }
        return a.region_index > b.region_index;
    };
    // Distinct positions in order already (picks a cut sorted) stay as they
    // are: no sort could move them.
    if (std::adjacent_find(picks.begin(), picks.end(), [&](const auto& a, const auto& b) {
            // Equal positions count as out of order too, so only a strictly ordered list skips the
            // sort.
            return !before(a, b);
        }) == picks.end()) {
        return picks;
    }
    // Sorted by position so that the large picks move once; the positions
    // sort with their keys beside them, and make the same moves as the picks
    // would.
    struct position
    {
        std::size_t item_index;
        uuid_for<track> track_id;
        std::size_t region_index;
        std::uint32_t at;
    };
    std::vector<position> order(picks.size());
    for (std::size_t k = 0; k < picks.size(); ++k) {
        order[k] = {picks[k].item_index, picks[k].track_id, picks[k].region_index,
                    static_cast<std::uint32_t>(k)};
    }
    std::sort(order.begin(), order.end(), before);
    std::vector<timeline_pick> sorted;
    sorted.reserve(picks.size());
    for (const auto& p : order) {
        // Each index occurs once in `order`, so no pick is moved from twice.
        sorted.push_back(std::move(picks[p.at]));
    }
    return sorted;
}

} // namespace osr::model
