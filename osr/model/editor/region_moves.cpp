/*
 * Takes selected regions out of an arrangement and, for a move, puts them back at another time and
 * track. The remover walks the sorted picks once, with one cursor shared by its section and lane
 * loops, and gathers the removed regions, the touched tracks and the earliest start. From these a
 * cut is built whose selection is a cursor where the regions began. A move cuts or copies, snaps
 * against the arrangement without the selected regions, and then places them and selects the
 * result.
 */
#include "osr/model/editor/region_moves.hpp"

#include "osr/model/arrangement/names.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/model/timeline/snap.hpp"
#include "osr/util/kept_buffer.hpp"
#include "osr/util/uuid_set.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace osr::model {

namespace {

// Used purely as a tag: it pairs the buffer taken for the removed ids with the one given back
// after the cut, and needs no definition.
struct kept_removed_ids;
using region_id_set = util::uuid_flat_set<region>;

// Walks picks sorted for removal and takes their regions out of the lanes.
struct region_remover
{
    arrangement& a;
    const timeline_items& items;
    const std::vector<timeline_pick>& picks;
    // Index of the next pick to handle. The nested loops all run on it, so each path through them
    // must move it forward or the walk would not end.
    std::size_t cursor = 0;
    // The earliest start in timeline seconds, and below it the same moment as a time_pos. Both
    // must change together, since only the seconds are compared and only the position is returned.
    double earliest = 0.0;
    time_pos earliest_pos{};
    track_id_set::transient_type touched{};
    // Gathered, and built into the cut's table at once; in buffers the
    // thread keeps between edits.
    std::vector<region> removed = util::take_kept<std::vector<region>, detail::kept_regions>();
    region_id_set removed_ids = util::take_kept<region_id_set, kept_removed_ids>();

    bool more() const { return cursor < picks.size(); }

    void note_start(const timeline_pick& p)
    {
        if (p.item_index < items.size()) {
            const double t = p.to_seconds(items, p.start).count();
            if (t < earliest) {
                earliest = t;
                earliest_pos = p.start_time_pos(items);
            }
        } else if (earliest > 0.0) {
            // A pick whose item index is past the timeline has no time of its own and counts as
            // the timeline's start.
            earliest = 0.0;
            earliest_pos = time_pos{};
        }
    }

    // One past the last pick in a row that shares this section and track. It relies on the sort to
    // keep such picks adjacent and does not move the cursor.
    std::size_t run_end(const uuid_for<section>& s, const uuid_for<track>& t) const
    {
        std::size_t end = cursor;
        while (end < picks.size() && picks[end].section_id == s && picks[end].track_id == t) {
            ++end;
        }
        return end;
    }

    // Takes the region a pick names out of `regions` (a lane, or a lane
    // copied out for a long run of picks).
    template <class Lane, class Erase>
    void remove_one(Lane& regions, const timeline_pick& p, Erase&& erase)
    {
        note_start(p);
        // The same region picked in another item of a repeated section was
        // taken out already; it still counts for the cursor.
        // Marked before it is looked for: a pick that names no region
        // throws, and the whole cut with it.
        if (regions.empty() || !removed_ids.insert(p.region_id).second) {
            // An empty lane is passed over as well, without a throw and without marking the id.
            return;
        }
        const std::size_t k = detail::find_region_index(regions, p);
        // The lane's size stands for "not found". Stopping here keeps the erase below from running
        // past the end.
        if (k == regions.size()) {
            throw std::runtime_error("bad region pick!!!");
        }
        // Copied out first, because after the erase `k` names another region or none.
        removed.push_back(regions[k]);
        erase(regions, k);
    }

    lane remove_from_lane(lane regions, const uuid_for<section>& s, const uuid_for<track>& t)
    {
        const std::size_t end = run_end(s, t);
        // Many removals from one lane rebuild it once instead of rewriting
        // it per region.
        constexpr std::size_t batch = 4;
        // One to three picks are erased straight from the lane; from four on the lane is copied
        // into a vector, edited there and built anew.
        if (end - cursor < batch) {
            for (; cursor < end; ++cursor) {
                remove_one(regions, picks[cursor], [](lane& l, std::size_t k) { l = l.erase(k); });
            }
            return regions;
        }
        std::vector<region> copy;
        copy.reserve(regions.size());
        regions.for_each_chunk(
            [&](const region* first, const region* last) { copy.insert(copy.end(), first, last); });
        const std::size_t before = copy.size();
        for (; cursor < end; ++cursor) {
            remove_one(copy, picks[cursor], [](std::vector<region>& l, std::size_t k) {
                l.erase(l.begin() + static_cast<std::ptrdiff_t>(k));
            });
        }
        // If no region was taken out, for instance when all were removed under an earlier item,
        // the lane passed in is returned and the rebuild is saved.
        return copy.size() == before ? regions
                                     : lane{}.append(copy.data(), copy.data() + copy.size());
    }

    void run()
    {
        if (!more()) {
            return;
        }
        // Each pick removes at most one region, so the number of picks is enough room for both
        // buffers.
        removed.reserve(picks.size());
        removed_ids.reserve(picks.size());
        // Seeded from the first pick because the comparison keeps the smaller time: starting from
        // 0.0, regions at 3.0 s and 1.5 s would never replace it.
        earliest = picks[0].to_seconds(items, picks[0].start).count();
        earliest_pos = picks[0].start_time_pos(items);
        while (more()) {
            const auto section_id = picks[cursor].section_id;
            // Picks of a section the arrangement lacks are stepped over together, and their tracks
            // do not count as touched.
            if (a.sections.find(section_id) == nullptr) {
                while (more() && picks[cursor].section_id == section_id) {
                    ++cursor;
                }
                continue;
            }
            a.sections = a.sections.update(section_id, [&](section s) {
                while (more() && picks[cursor].section_id == section_id) {
                    const auto track_id = picks[cursor].track_id;
                    if (touched.count(track_id) == 0) {
                        touched.insert(track_id);
                    }
                    // A run holds at least the pick at the cursor, so each call moves the cursor
                    // on and the loop ends.
                    s.regions = s.regions.update(track_id, [&](lane l) {
                        return remove_from_lane(std::move(l), section_id, track_id);
                    });
                }
                return s;
            });
        }
    }
};

} // namespace

// The copy is given the arrangement's own generator, so the arrangement that holds it is returned
// too, and a caller should go on with that one.
std::pair<regions_copy, arrangement> copy_regions(arrangement a, const region_selection& sel)
{
    auto copy = copy_regions(a, sel, a.generator);
    return {std::move(copy), std::move(a)};
}

namespace detail {

std::pair<selection_cut, std::vector<region>>
cut_regions_apart(arrangement a, const region_selection& sel, const timeline_state& state)
{
    // Kept in a local that outlives the walk, as the remover only refers to it; it is moved into
    // the result once the walk is done.
    auto picks = sort_picks_to_delete(sel);
    region_remover remover{a, state.items, picks};
    remover.run();
    util::give_back<region_id_set, kept_removed_ids>(std::move(remover.removed_ids));
    auto touched = std::move(remover.touched).persistent();
    // The first touched track is looked up before the set is moved into the cursor.
    const std::int64_t anchor = find_first_track(a, touched);
    // The cut's region table stays empty here and the regions travel beside it in removal order,
    // so a caller can use them without building a table.
    return {selection_cut{cursor{std::move(touched), remover.earliest_pos, anchor},
                          std::move(picks), {}, std::move(a)},
            std::move(remover.removed)};
}

} // namespace detail

selection_cut cut_regions(arrangement a, region_selection sel, const timeline_state& state)
{
    auto [cut, removed] = detail::cut_regions_apart(std::move(a), sel, state);
    // There can be fewer regions than picks: a region picked in two items of a repeated section
    // has two picks but is removed once.
    cut.regions = persist::table<region>(removed.begin(), removed.end());
    return std::move(cut);
}

// A cursor covers no regions, so the arrangement passes through and picks and regions stay empty.
selection_cut cut_selection(arrangement a, const timeline_state&, const cursor& sel)
{
    return selection_cut{sel, {}, {}, std::move(a)};
}

// The time selection itself is kept as the cut's selection, unlike a region cut, which leaves a
// cursor.
selection_cut cut_selection(arrangement a, const timeline_state& state, const time_selection& sel)
{
    auto [copy, cut] = cut_time(std::move(a), state, sel);
    return selection_cut{sel, std::move(copy.picks), std::move(copy.regions), std::move(cut)};
}

selection_cut cut_selection(arrangement a, const timeline_state& state, const region_selection& sel)
{
    return cut_regions(std::move(a), sel, state);
}

selection_cut cut_selection(arrangement a, const timeline_state& state, const selection& sel)
{
    return std::visit([&](const auto& s) { return cut_selection(std::move(a), state, s); }, sel);
}

std::pair<arrangement, editor> move_regions(arrangement a, editor e, region_selection sel,
                                            seconds from_time, seconds to_time,
                                            std::int64_t from_track, std::int64_t to_track,
                                            bool no_snap, bool copy)
{
    // A target below the last track is held to one past it. With four tracks, a drag from track 1
    // to track 9 becomes a move to 4, an offset of 3.
    to_track = std::min(to_track, static_cast<std::int64_t>(a.track_order.size()));
    const std::int64_t track_offset = to_track - from_track;
    const seconds requested = to_time - from_time;

    // A move cuts the regions out anyway; the snap measures against that cut.
    std::optional<selection_cut> cut;
    // Cut from a copy of `a`, since the snap still needs the arrangement with the regions in
    // place.
    if (!copy) {
        cut = cut_regions(a, sel, e.timeline);
    }
    // Without snapping the requested offset is used as it is, with an empty snap result.
    std::pair<seconds, snap_result> snapped{requested, snap_result{requested, {}}};
    if (!no_snap) {
        // A copying move has no cut yet, so one is made just for the snap and then dropped; the
        // originals stay in `a`.
        const arrangement without =
            cut ? cut->arrangement : cut_regions(a, sel, e.timeline).arrangement;
        snapped = detail::snap_cut_selection(a, without, e.view.grid_division, e.timeline,
                                             selection{sel}, requested, track_offset);
    }
    const seconds offset = snapped.first;
    // Stored on each move, so a move without snapping replaces the result of an earlier snap.
    e.view.last_snap = last_snap_of(e.timeline.items, snapped.second);

    std::vector<timeline_pick> picks;
    persist::table<region> regions;
    if (copy) {
        auto [c, copied] = copy_regions(std::move(a), sel);
        a = std::move(copied);
        picks = std::move(c.picks);
        regions = std::move(c.regions);
    } else {
        // The cut is filled exactly when `copy` is false, so it can be read here without a check.
        a = std::move(cut->arrangement);
        picks = std::move(cut->picks);
        regions = std::move(cut->regions);
    }
    auto [placed_a, placed] = place_regions(std::move(a), e, std::move(regions), std::move(picks),
                                            e.timeline, offset, track_offset);
    // The selection is made from the placed picks and the arrangement that now holds them, so this
    // has to come before that arrangement is moved out.
    e.selection = fix_region_selection(placed_a, e.timeline.items, placed);
    return {std::move(placed_a), std::move(e)};
}

} // namespace osr::model
