#include "osr/model/editor/region_mute.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/util/uuid_set.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

namespace osr::model {

namespace {

// The placing puts a region into the next item when it would start less
// than this many beats before the end of its own.
// The pick of each region that the cut takes out and the placing puts back:
// the one of the latest item. False when one region is picked in two lanes.
bool one_pick_each(const region_selection& sel, std::vector<const timeline_pick*>& kept)
{
    util::uuid_flat_map<region, std::uint32_t> at;
    at.reserve(sel.regions.size());
    kept.reserve(sel.regions.size());
    for (const auto& p : sel.regions) {
        const auto [it, fresh] =
            at.try_emplace(p.region_id, static_cast<std::uint32_t>(kept.size()));
        if (fresh) {
            kept.push_back(&p);
            continue;
        }
        auto& q = kept[it->second];
        if (q->section_id != p.section_id || q->track_id != p.track_id) {
            return false;
        }
        if (p.item_index > q->item_index) {
            q = &p;
        }
    }
    return true;
}

// One picked region as the placing puts it back.
struct put_back
{
    double start = 0.0; // start_time, in beats, and the pick's start
    double end = 0.0;   // the pick's end
    seconds at{};       // the seconds the placing orders its picks by
};

// Whether clearing each picked region's range and inserting it, in lane
// order, gives the lane back with the new starts: nothing else cleared, each
// inserted at its own position. It does when every start is finite, not
// negative and later than the one before, every length finite and not
// negative, and no region's raw length reaches past the start of a picked
// neighbour nor a picked region's past its neighbour's (one that starts right
// at a picked region's end must last, or the clearing takes it). The lengths
// are read as clear_time reads them, at the item's tempo.
bool stays_in_place(const std::vector<const region*>& regions, const std::vector<double>& starts,
                    const std::vector<char>& picked, double bpm)
{
    const std::size_t n = regions.size();
    for (std::size_t j = 0; j < n; ++j) {
        const double d = regions[j]->duration_raw;
        if (!std::isfinite(starts[j]) || !(starts[j] >= 0.0) || !std::isfinite(d) || !(d >= 0.0)) {
            return false;
        }
        if (j + 1 < n && !(starts[j] < starts[j + 1])) {
            return false;
        }
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
        if (picked[j] == 0 && picked[j + 1] == 0) {
            continue;
        }
        const double end = starts[j] + regions[j]->duration_raw * bpm / 60.0;
        if (!(end <= starts[j + 1])) {
            return false;
        }
        if (picked[j] != 0 && picked[j + 1] == 0 && end == starts[j + 1]) {
            const double g = starts[j + 1];
            double length = regions[j + 1]->duration_raw * bpm / 60.0;
            if (j + 2 < n && starts[j + 2] < g + length) {
                length = starts[j + 2] - g;
            }
            if (!(g + length > g)) {
                return false;
            }
        }
    }
    return true;
}

// A lane's picked positions and their new starts, checked; the lane's
// regions copied out as pointers for the check.
struct lane_scratch
{
    std::vector<const region*> regions;
    std::vector<double> starts;
    std::vector<char> picked;

    void load(const lane& l)
    {
        regions.clear();
        l.for_each_chunk([&](const region* first, const region* last) {
            for (; first != last; ++first) {
                regions.push_back(first);
            }
        });
        starts.resize(regions.size());
        picked.assign(regions.size(), 0);
        for (std::size_t j = 0; j < regions.size(); ++j) {
            starts[j] = regions[j]->start_time;
        }
    }
};

// The items a track's picks span, which the placing walks from the first to
// the last.
struct track_span
{
    std::size_t track_index;
    std::size_t first_item;
    std::size_t last_item;
};

// A kept pick by where it lies: the item and track positions name its lane.
struct lane_key
{
    std::size_t item_index;
    std::size_t track_index;
    std::size_t region_index;
    std::uint32_t at; // into the kept picks
};

// Stable, by `key` below `range`.
template <class Key>
void counting_sort(std::vector<lane_key>& keys, std::vector<lane_key>& spare, std::size_t range,
                   Key key)
{
    std::vector<std::uint32_t> first(range + 1, 0);
    for (const auto& k : keys) {
        ++first[key(k) + 1];
    }
    for (std::size_t v = 1; v <= range; ++v) {
        first[v] += first[v - 1];
    }
    spare.resize(keys.size());
    for (const auto& k : keys) {
        spare[first[key(k)]++] = k;
    }
    keys.swap(spare);
}

// By item, track and lane position. The positions are small numbers, so
// three counting passes do in a few steps per pick what a comparison sort
// does in a dozen; positions past the lanes and the timeline (stale picks,
// which fail the check anyway) fall back to the comparison sort.
void sort_by_place(std::vector<lane_key>& keys, std::size_t items, std::size_t tracks)
{
    std::size_t regions = 0;
    bool small = true;
    for (const auto& k : keys) {
        regions = std::max(regions, k.region_index + 1);
        small = small && k.item_index < items && k.track_index < tracks;
    }
    const std::size_t most = keys.size() * 4 + 1024;
    if (!small || regions > most || items > most || tracks > most) {
        std::sort(keys.begin(), keys.end(), [](const lane_key& x, const lane_key& y) {
            return std::tie(x.item_index, x.track_index, x.region_index) <
                   std::tie(y.item_index, y.track_index, y.region_index);
        });
        return;
    }
    std::vector<lane_key> spare;
    counting_sort(keys, spare, regions, [](const lane_key& k) { return k.region_index; });
    counting_sort(keys, spare, tracks, [](const lane_key& k) { return k.track_index; });
    counting_sort(keys, spare, items, [](const lane_key& k) { return k.item_index; });
}

} // namespace

namespace detail {

std::pair<arrangement, editor> toggle_region_mute_by_cut(arrangement a, editor e)
{
    auto cut = cut_selection(a, e.timeline, e.selection);
    if (cut.picks.empty()) {
        return {std::move(a), std::move(e)};
    }
    const bool mute = std::none_of(cut.regions.begin(), cut.regions.end(),
                                   [](const region& r) { return r.mute; });
    auto changed = cut.regions.transformed([mute](const region& r) {
        region c = r;
        c.mute = mute;
        return c;
    });
    auto [placed_a, placed] =
        place_regions(std::move(cut.arrangement), e, std::move(changed),
                      detail::one_pick_per_region(cut.picks), e.timeline, seconds{0.0}, 0);
    // A toggle leaves every pick where it was: the selection stays shared,
    // and the editor sync compares it at once.
    const auto* before = std::get_if<region_selection>(&e.selection);
    e.selection =
        before != nullptr ? to_region_selection(placed, *before) : to_region_selection(placed);
    return {std::move(placed_a), std::move(e)};
}

bool toggle_region_mute_in_place(arrangement& a, editor& e)
{
    const auto* sel = std::get_if<region_selection>(&e.selection);
    if (sel == nullptr || sel->regions.empty()) {
        return false;
    }
    // Into the selection's table, which stays as it is until the end.
    std::vector<const timeline_pick*> kept;
    if (!one_pick_each(*sel, kept)) {
        return false;
    }
    // By item and track, then by position, so that each lane is read and
    // written once.
    std::vector<lane_key> order(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        order[k] = {kept[k]->item_index, kept[k]->track_index, kept[k]->region_index,
                    static_cast<std::uint32_t>(k)};
    }
    sort_by_place(order, e.timeline.items.size(), a.track_order.size());
    const auto same_lane = [](const lane_key& x, const lane_key& y) {
        return x.item_index == y.item_index && x.track_index == y.track_index;
    };

    const auto& items = e.timeline.items;
    std::vector<put_back> back(kept.size());
    bool any_muted = false;
    lane_scratch scratch;
    // Picks of one lane in two items (a repeated section) go back in an order
    // across items that the check does not follow.
    boost::unordered_flat_map<const lane*, std::size_t> item_of_lane;
    util::uuid_flat_map<track, track_span> spans;
    for (std::size_t b = 0; b < order.size();) {
        std::size_t end = b;
        while (end < order.size() && same_lane(order[end], order[b])) {
            ++end;
        }
        const std::size_t i = order[b].item_index;
        const std::size_t t = order[b].track_index;
        if (i >= items.size() || t >= a.track_order.size()) {
            return false;
        }
        const auto& item = items[i];
        const auto track_id = a.track_order[t];
        const section* s = a.sections.find(item.section_id);
        const lane* l = s != nullptr ? s->regions.find(track_id) : nullptr;
        const double bpm = item.bpm;
        if (l == nullptr || !std::isfinite(bpm) || !(bpm > 0.0) ||
            !item_of_lane.try_emplace(l, i).second) {
            return false;
        }
        // One track id at two places in the track order would be placed at
        // the first.
        const auto [span, fresh] = spans.try_emplace(track_id, track_span{t, i, i});
        if (!fresh && span->second.track_index != t) {
            return false;
        }
        span->second.last_item = i;
        const seconds threshold{min_region_length * 60.0 / bpm};
        const seconds item_begin = i == 0 ? seconds{0.0} : items[i - 1].end;
        scratch.load(*l);
        for (std::size_t c = b; c < end; ++c) {
            const auto& p = *kept[order[c].at];
            const std::size_t k = p.region_index;
            if (p.section_id != item.section_id || p.track_id != track_id ||
                k >= scratch.regions.size() || scratch.regions[k]->id != p.region_id) {
                return false;
            }
            // Where the placing reads the pick and puts the region: the same
            // item as long as it starts inside it and short of its end.
            const seconds at = item.start + seconds{p.start.count() * 60.0 / bpm};
            const seconds to = item.start + seconds{p.end.count() * 60.0 / bpm};
            if (!(at.count() >= 0.0) || to.count() < 0.0 || !(at + threshold < item.end) ||
                (i > 0 && !(item_begin <= at))) {
                return false;
            }
            const region& r = *scratch.regions[k];
            const double start = (at - item.start).count() * bpm / 60.0;
            scratch.starts[k] = start;
            scratch.picked[k] = 1;
            any_muted = any_muted || r.mute;
            back[order[c].at] = {
                start, (at.count() + r.duration_raw - item.start.count()) * bpm / 60.0, at};
        }
        if (!stays_in_place(scratch.regions, scratch.starts, scratch.picked, bpm)) {
            return false;
        }
        b = end;
    }

    // Muted when none was, as the toggle by cutting decides.
    const bool mute = !any_muted;
    auto sections = std::move(a.sections).transient();
    std::vector<region> copy;
    for (std::size_t b = 0; b < order.size();) {
        section s = sections.at(kept[order[b].at]->section_id);
        auto lanes = std::move(s.regions).transient();
        const std::size_t i = order[b].item_index;
        while (b < order.size() && order[b].item_index == i) {
            const auto track_id = kept[order[b].at]->track_id;
            std::size_t end = b;
            while (end < order.size() && same_lane(order[end], order[b])) {
                ++end;
            }
            const lane& before = lanes.at(track_id);
            const auto change = [&](region& r, const lane_key& k) {
                r.start_time = back[k.at].start;
                r.mute = mute;
            };
            // Many changes in one lane build it anew from a copy, as the
            // placing's lane writer does, instead of rewriting it per region.
            if (end - b >= lane_writer::writes_worth_a_copy(before.size())) {
                copy.clear();
                before.for_each_chunk([&](const region* first, const region* last) {
                    copy.insert(copy.end(), first, last);
                });
                for (; b < end; ++b) {
                    change(copy[order[b].region_index], order[b]);
                }
                lanes.set(track_id, lane{}.append(copy.data(), copy.data() + copy.size()));
                continue;
            }
            auto l = before.transient();
            for (; b < end; ++b) {
                region r = l[order[b].region_index];
                change(r, order[b]);
                l.set(order[b].region_index, std::move(r));
            }
            lanes.set(track_id, std::move(l).persistent());
        }
        s.regions = std::move(lanes).persistent();
        sections.insert(std::move(s));
    }
    // Walking a track's span, the placing gives the sections between that
    // lack the track's lane an empty one.
    for (const auto& [track_id, span] : spans) {
        for (std::size_t i = span.first_item + 1; i < span.last_item; ++i) {
            const section* s = sections.find(items[i].section_id);
            if (s != nullptr && s->regions.find(track_id) == nullptr) {
                section with = *s;
                with.regions = std::move(with.regions).set(track_id, lane{});
                sections.insert(std::move(with));
            }
        }
    }
    a.sections = std::move(sections).persistent();

    // Placed picks equal to the selection's leave it shared (they differ at
    // most in their beats); otherwise the selection is built from them in
    // the placing's order.
    bool same = kept.size() == sel->regions.size();
    for (std::size_t k = 0; same && k < kept.size(); ++k) {
        same = kept[k]->start.count() == back[k].start && kept[k]->end.count() == back[k].end;
    }
    if (!same) {
        std::vector<std::uint32_t> by_place(kept.size());
        for (std::size_t k = 0; k < by_place.size(); ++k) {
            by_place[k] = static_cast<std::uint32_t>(k);
        }
        std::sort(by_place.begin(), by_place.end(), [&](std::uint32_t x, std::uint32_t y) {
            return std::tie(kept[x]->track_id, back[x].at) <
                   std::tie(kept[y]->track_id, back[y].at);
        });
        std::vector<timeline_pick> placed;
        placed.reserve(kept.size());
        for (const auto k : by_place) {
            placed.push_back(*kept[k]);
            placed.back().start = audio::beats_t{back[k].start};
            placed.back().end = audio::beats_t{back[k].end};
        }
        e.selection = to_region_selection(placed);
    }
    return true;
}

} // namespace detail

std::pair<arrangement, editor> toggle_region_mute(arrangement a, editor e)
{
    if (detail::toggle_region_mute_in_place(a, e)) {
        return {std::move(a), std::move(e)};
    }
    return detail::toggle_region_mute_by_cut(std::move(a), std::move(e));
}

} // namespace osr::model
