/*
 * Moves the start or end edge of regions, either by dragging a region selection or by trimming at
 * a cursor or time selection. A drag cuts the selected regions out, changes their records apart
 * from the arrangement, writes them back over whatever lies beneath, and then rebuilds the
 * selection from the picks. A trim edits or erases regions inside their lanes. Region starts are
 * kept in beats, but lengths, audio offsets and fades in seconds, so the edits convert with the
 * tempo of the timeline item or section.
 */
#include "osr/model/editor/region_drags.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/place_regions.hpp"
#include "osr/model/editor/region_edits.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/model/timeline/snap.hpp"
#include "osr/util/kept_buffer.hpp"
#include "osr/util/uuid_set.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace osr::model {

namespace {

using detail::overloaded;
using result = std::pair<arrangement, editor>;

// Beats to seconds: 2 beats at 120 bpm give 1 s. The tempo must not be zero.
double sec(double beats, double bpm)
{
    return beats * 60.0 / bpm;
}

// Keeps both fades within the region, the fade-in first: with 1 s left, fades of 0.8 s and 0.5 s
// become 0.8 s and 0.2 s.
void clamp_fades_in_first(region& r)
{
    r.fade_in_duration = std::min(r.fade_in_duration, r.duration_raw);
    r.fade_out_duration = std::min(r.fade_out_duration, r.duration_raw - r.fade_in_duration);
}

// Declared only as a tag for the kept index buffer; it needs no definition.
struct kept_region_index;
using region_index = util::uuid_flat_map<region, std::size_t>;

// The regions a cut took out, changed in place and found by id. The buffers
// go back to the thread for the next edit.
class region_records
{
public:
    // The index holds positions in regions_, so the vector must not be reordered or resized
    // afterwards. If an id came twice, its last record would be the one found.
    explicit region_records(std::vector<region> regions)
        : regions_(std::move(regions)), index_(util::take_kept<region_index, kept_region_index>())
    {
        index_.reserve(regions_.size());
        for (std::size_t k = 0; k < regions_.size(); ++k) {
            index_.insert_or_assign(regions_[k].id, k);
        }
    }
    region_records(const region_records&) = delete;
    region_records& operator=(const region_records&) = delete;
    ~region_records()
    {
        util::give_back<std::vector<region>, detail::kept_regions>(std::move(regions_));
        util::give_back<region_index, kept_region_index>(std::move(index_));
    }

    // The pointer leads into regions_ and is good only while this object lives.
    const region* find(const uuid_for<region>& id) const
    {
        const auto it = index_.find(id);
        return it != index_.end() ? &regions_[it->second] : nullptr;
    }
    std::size_t size() const { return regions_.size(); }
    // The region of the cut's k-th pick, which names `id`: the cut took the
    // regions out in the order of its picks, so unless a pick was passed
    // over it lies at k.
    region& of_pick(std::size_t k, const uuid_for<region>& id)
    {
        return k < regions_.size() && regions_[k].id == id ? regions_[k] : at(id);
    }
    // Throws std::out_of_range "key not found", as the cut's table does.
    region& at(const uuid_for<region>& id)
    {
        const auto it = index_.find(id);
        if (it == index_.end()) {
            throw std::out_of_range("key not found");
        }
        return regions_[it->second];
    }

private:
    std::vector<region> regions_;
    region_index index_;
};

// What a drag needs before it changes any region: the selection cut out, and
// the timeline to snap against.
struct drag_setup
{
    // The order of the members counts: reference is built from cut.arrangement, so cut has to be
    // initialised before it.
    track_id_set tracks;
    selection_cut cut;
    region_records regions;
    timeline_state reference;

    // Picks past the timeline have no tempo to drag by; their regions are
    // left where they are.
    drag_setup(const arrangement& a, const editor& e, const region_selection& sel)
        : drag_setup(
              a, e, track_selection(sel),
              detail::cut_regions_apart(a, on_timeline(sel, e.timeline.items.size()), e.timeline))
    {
    }

    // The drags read items by a pick's item_index without a check and rely on this filter.
    static region_selection on_timeline(region_selection sel, std::size_t items)
    {
        for (const auto& p : sel.regions) {
            if (p.item_index >= items) {
                sel.regions = sel.regions.erase(pick_key_fn{}(p));
            }
        }
        return sel;
    }

    // The cut's picks, the first of each region only. When every pick took
    // a region of its own out, they are that already.
    std::vector<timeline_pick> one_pick_per_region()
    {
        // May move cut.picks away, so call this once per setup.
        if (regions.size() == cut.picks.size()) {
            return std::move(cut.picks);
        }
        return detail::one_pick_per_region(cut.picks);
    }

    // The time the dragged edge goes to, with the view's snap point.
    seconds target(editor& e, seconds x, bool no_snap)
    {
        // An unsnapped edge also clears the marker an earlier snap left in the view.
        if (no_snap) {
            e.view.last_snap = std::nullopt;
            return x;
        }
        // Edges of many picks often lie at one time (a column of regions
        // across tracks): each time is snapped once.
        const auto [it, fresh] = snapped.try_emplace(std::bit_cast<std::uint64_t>(x.count()));
        // The key is the exact bits of the time, so times that differ in the last bit are just
        // snapped separately. Stored results stay valid because grid, tracks and reference do not
        // change during a drag.
        if (fresh) {
            const auto r = snap(e.view.grid_division, reference, tracks, x);
            it->second = {r.time, last_snap_of(e.timeline.items, r)};
        }
        // Set for a stored time too, so the view ends up with the snap of the last edge asked for,
        // not of the last one computed.
        e.view.last_snap = it->second.second;
        return it->second.first;
    }

private:
    drag_setup(const arrangement& a, const editor& e, track_id_set tracks_,
               std::pair<selection_cut, std::vector<region>> apart)
        : tracks(std::move(tracks_)), cut(std::move(apart.first)), regions(std::move(apart.second)),
          reference(detail::snap_state(a, cut.arrangement, e.timeline))
    {
    }

    boost::unordered_flat_map<std::uint64_t, std::pair<seconds, std::optional<time_pos>>> snapped;
};

} // namespace

// Moves the start to `position`, in beats on the scale of start_time, while the remaining audio
// keeps its place in time. At 120 bpm a region starting at beat 4 and trimmed at beat 6 loses 2
// beats: it starts at 6, its buffer offset grows by 1 s and its duration shrinks by 1 s.
lane trim_lane_region_start(lane regions, std::size_t index, audio::beats_t position, double bpm)
{
    region r = regions.at(index);
    const double g = r.start_time;
    const double length = region_duration(regions, index, bpm);
    const double c = position.count() - g;
    // Compared in beats: a remainder under the shortest length is erased instead of kept as a
    // sliver.
    if (length - c < min_region_length) {
        return regions.erase(index);
    }
    r.start_time = g + c;
    r.buffer_start += sec(c, bpm);
    r.duration_raw -= sec(c, bpm);
    clamp_fades_in_first(r);
    return regions.set(index, std::move(r));
}

// Only the length and fades change; the audio offset stays. At 120 bpm a region starting at beat 4
// and trimmed at beat 6 keeps 2 beats, so 1 s. One left too short is erased.
lane trim_lane_region_end(lane regions, std::size_t index, audio::beats_t position, double bpm)
{
    region r = regions.at(index);
    const double g = r.start_time;
    const double kept = position.count() - g;
    if (kept < min_region_length) {
        return regions.erase(index);
    }
    // Measured from the region's own start: its audio may run past the next
    // region, and all of that past the trim goes.
    r.duration_raw = sec(kept, bpm);
    clamp_fades_in_first(r);
    return regions.set(index, std::move(r));
}

// Collects the regions at one moment on the given tracks, then runs `trim` on each in its lane.
// The range passed for the search starts and ends at t, and tracks missing from the arrangement
// are passed over.
arrangement trim_regions_at(arrangement a, const editor& e, const cursor& at, const lane_trim& trim)
{
    const auto& items = e.timeline.items;
    const seconds t = at.time.to_seconds(items);
    pick_table table;
    for (const auto& id : at.tracks) {
        const std::int64_t position = find_track(a, id);
        if (position >= 0) {
            table = expand_regions_selection(a, e.timeline, position, t, t, table);
        }
    }
    for (const auto& pick : sort_picks_to_delete(to_pick_vector(region_selection{table}))) {
        if (pick.item_index >= items.size()) {
            throw std::out_of_range("index out of range");
        }
        const auto& item = items[pick.item_index];
        const double bpm = item.bpm;
        // Time within the item, in beats: t at 5 s in an item that starts at 3 s with 120 bpm
        // gives beat 4.
        const audio::beats_t p{(t - item.start).count() * bpm / 60.0};
        a.sections = a.sections.update_if_exists(pick.section_id, [&](section s) {
            s.regions = s.regions.update_if_exists(pick.track_id, [&](lane l) {
                // Looked up afresh in the current lane, since an earlier trim may have erased a
                // region and shifted the indices. A result equal to the lane's size means not
                // found, and the lane stays as it is.
                const std::size_t k = find_region_for_remove(l, pick);
                return k < l.size() ? trim(std::move(l), k, p, bpm) : l;
            });
            return s;
        });
    }
    return a;
}

// Each start is moved by the same distance but snapped and limited on its own, so the regions of
// one drag can end up shifted by different amounts.
std::pair<arrangement, editor> drag_region_start(arrangement a, editor e,
                                                 const drag_region_start_action& act)
{
    const auto* sel = std::get_if<region_selection>(&act.selection);
    if (sel == nullptr) {
        return {std::move(a), std::move(e)};
    }
    const auto& items = e.timeline.items;
    drag_setup setup(a, e, *sel);
    const seconds d = act.to_time - act.from_time;
    auto& regions = setup.regions;
    auto picks = setup.one_pick_per_region();
    for (std::size_t at = 0; at < picks.size(); ++at) {
        auto& pick = picks[at];
        const double bpm = items[pick.item_index].bpm;
        const seconds s0 = pick.to_seconds(items, pick.start);
        const seconds y = setup.target(e, s0 + d, act.no_snap);
        region& r = regions.of_pick(at, pick.region_id);
        // The new audio offset, held between the start of the audio and the point that leaves the
        // shortest region. With offset 2 s and duration 4 s, dragging 3 s to the left asks for -1
        // s and gets 0.
        double b = (y - s0).count() + r.buffer_start;
        b = b < 0.0 ? 0.0
                    : std::min(b, r.buffer_start + r.duration_raw - sec(min_region_length, bpm));
        // Taken from the limited offset, not from the drag. Start, duration and offset then change
        // by the same amount and the region's end stays put: in the case above by -2 s, for a
        // duration of 6 s.
        const double shift = b - r.buffer_start;
        const double k = shift * bpm / 60.0;
        r.start_time += k;
        r.duration_raw -= shift;
        r.buffer_start = b;
        clamp_fades_in_first(r);
        // place_regions goes by the picks, so the pick has to follow its region's new start.
        pick.start += audio::beats_t{k};
    }
    // Zero offsets put the regions back on their own tracks and times. The arrangement is moved
    // out only now, after the last snap, and the lookup reads the changed records, so setup has to
    // outlive the call.
    auto [placed_a, placed] = place_regions(
        std::move(setup.cut.arrangement), e,
        [&](const uuid_for<region>& id) { return regions.find(id); }, std::move(picks), e.timeline,
        seconds{0.0}, 0);
    e.selection = fix_region_selection(placed_a, items, placed, *sel);
    util::give_back<std::vector<timeline_pick>, detail::kept_picks>(std::move(placed));
    return {std::move(placed_a), std::move(e)};
}

// Changes the lengths first, then writes the regions back lane by lane, clearing the time each now
// covers. Returns both values unchanged unless the action carries a region selection.
std::pair<arrangement, editor> drag_region_end(arrangement a, editor e,
                                               const drag_region_end_action& act,
                                               const audio_cache& cache)
{
    const auto* sel = std::get_if<region_selection>(&act.selection);
    if (sel == nullptr) {
        return {std::move(a), std::move(e)};
    }
    const auto& items = e.timeline.items;
    drag_setup setup(a, e, *sel);
    const seconds d = act.to_time - act.from_time;
    auto& regions = setup.regions;
    // The write-back below handles neighbouring picks of one section and track together. The order
    // here may differ from the cut's, in which case of_pick falls back to the id.
    auto picks = sort_picks_to_delete(setup.one_pick_per_region());
    for (std::size_t k = 0; k < picks.size(); ++k) {
        const auto& pick = picks[k];
        region& r = regions.of_pick(k, pick.region_id);
        const auto* audio = find_audio(cache, r.audio_id);
        // Without usable audio there is no limit to drag against. The region keeps its length but
        // is still written back below, as its pick stays in the list. The rate check also prevents
        // a division by zero.
        if (audio == nullptr || audio->sample_rate() <= 0) {
            continue;
        }
        const double bpm = items[pick.item_index].bpm;
        const seconds y = setup.target(e, pick.to_seconds(items, pick.end) + d, act.no_snap);
        const double n = (y - pick.to_seconds(items, pick.start)).count();
        const double m = sec(min_region_length, bpm);
        // Seconds of audio from the region's offset onwards: 480000 frames at 48000 Hz are 10 s,
        // so an offset of 4 s leaves 6 s, and a drag to 8 s stops at 6 s.
        const double available =
            static_cast<double>(audio->frames().value) / static_cast<double>(audio->sample_rate()) -
            r.buffer_start;
        // Never below the shortest region, also when the offset lies past
        // the end of the audio.
        r.duration_raw = n < m ? m : std::max(m, std::min(n, available));
        // Here the fade-out is kept first, the reverse of clamp_fades_in_first: with 1 s left, a
        // fade-in of 0.8 s and a fade-out of 0.5 s become 0.5 s each.
        r.fade_out_duration = std::min(r.fade_out_duration, r.duration_raw);
        r.fade_in_duration = std::min(r.fade_in_duration, r.duration_raw - r.fade_out_duration);
    }

    arrangement placed = std::move(setup.cut.arrangement);
    for (std::size_t c = 0; c < picks.size();) {
        const auto section_id = picks[c].section_id;
        const section* s = placed.sections.find(section_id);
        // The cut arrangement no longer has this section. Its picks must still be stepped over, or
        // the outer loop would not advance.
        if (s == nullptr) {
            while (c < picks.size() && picks[c].section_id == section_id) {
                ++c;
            }
            continue;
        }
        const double tempo = s->bpm.value_or(placed.bpm);
        // The lambdas advance c themselves, so the outer loop goes on after the last pick written
        // here.
        placed.sections = placed.sections.update(section_id, [&](section sec_) {
            while (c < picks.size() && picks[c].section_id == section_id) {
                const auto track_id = picks[c].track_id;
                std::size_t run = c;
                while (run < picks.size() && picks[run].section_id == section_id &&
                       picks[run].track_id == track_id) {
                    ++run;
                }
                sec_.regions = sec_.regions.update(track_id, [&](lane l) {
                    const bool copy = run - c >= lane_writer::writes_worth_a_copy(l.size());
                    lane_writer writer(std::move(l), copy);
                    for (; c < run; ++c) {
                        const region& r = regions.of_pick(c, picks[c].region_id);
                        // Cleared before the insert, because a lengthened region can reach over
                        // its neighbours, including one written earlier in this run. The end is
                        // converted to beats: 3 s at 120 bpm cover 6 beats. j is the place for the
                        // insert.
                        const std::size_t j = writer.clear_time(
                            placed.generator, tempo, audio::beats_t{r.start_time},
                            audio::beats_t{r.start_time + r.duration_raw * tempo / 60.0});
                        writer.insert(j, r);
                    }
                    return std::move(writer).finish();
                });
            }
            return sec_;
        });
    }
    // Ends dragged over the next regions move or remove them: most picks
    // lie elsewhere in their lanes now.
    detail::point_picks_at_regions(placed, items, picks);
    e.selection = fix_region_selection(placed, items, picks, *sel);
    util::give_back<std::vector<timeline_pick>, detail::kept_picks>(std::move(picks));
    return {std::move(placed), std::move(e)};
}

// A time selection acts like a cursor at its start, over its own tracks. A region selection
// changes nothing.
std::pair<arrangement, editor> trim_region_start(arrangement a, editor e)
{
    std::visit(overloaded{
                   [&](const cursor& c) {
                       a = trim_regions_at(std::move(a), e, c, trim_lane_region_start);
                   },
                   [&](const time_selection& ts) {
                       a = trim_regions_at(std::move(a), e,
                                           cursor{ts.tracks, ts.start, ts.track_anchor},
                                           trim_lane_region_start);
                   },
                   [](const region_selection&) {},
               },
               e.selection);
    return {std::move(a), std::move(e)};
}

// The counterpart for ends: a time selection trims at its end instead of its start.
std::pair<arrangement, editor> trim_region_end(arrangement a, editor e)
{
    std::visit(
        overloaded{
            [&](const cursor& c) { a = trim_regions_at(std::move(a), e, c, trim_lane_region_end); },
            [&](const time_selection& ts) {
                a = trim_regions_at(std::move(a), e, cursor{ts.tracks, ts.end, ts.track_anchor},
                                    trim_lane_region_end);
            },
            [](const region_selection&) {},
        },
        e.selection);
    return {std::move(a), std::move(e)};
}

// Trims to both edges of a time selection and does nothing for other selections. The second update
// works on the arrangement and editor the first one returned, so the two cannot be run
// independently on the same input.
std::pair<arrangement, editor> trim_region(arrangement a, editor e, const audio_cache& cache,
                                           clipboard_time now)
{
    if (!std::holds_alternative<time_selection>(e.selection)) {
        return {std::move(a), std::move(e)};
    }
    auto first = update(std::move(a), std::move(e), trim_region_start_to_selection{}, cache, now);
    return update(std::move(first.first), std::move(first.second), trim_region_end_to_selection{},
                  cache, now);
}

} // namespace osr::model
