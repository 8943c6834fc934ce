/*
 * Clears, copies, cuts or deletes a stretch of time in lanes of regions. The arrangement-wide
 * functions walk the timeline items the range touches, turn its seconds into beats of each item
 * with beats_in and run clear_time on the chosen tracks; copy_time and cut_time collect the
 * removed parts through a callback. The clear_time overloads and lane_writer share clear_in_place,
 * which edits either a persistent lane or a plain vector. New identifiers are drawn from the
 * generator passed in, so the order of the draws decides which region gets which id.
 */
#include "osr/model/editor/time_edits.hpp"

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <vector>

namespace osr::model {

namespace {

// Engine is the generator itself or the arrangement's shared one, which is
// only copied out for a draw.
template <class Engine> struct lane_clearer
{
    Engine& engine;
    double bpm;

    // Region start times are in beats, while buffer_start, duration_raw and the fades are in
    // seconds, so beat lengths are converted here before the two mix. At 120 bpm, 2 beats are 1 s.
    double sec(double beats) const { return beats * 60.0 / bpm; }

    uuid_for<region> fresh_id() const { return util::random_uuid<region>(engine); }

    // [s, e) of a region spanning the range.
    region middle(const region& r, double g, double l, double s, double e) const
    {
        // Each fade loses the stretch of it that lies outside [s, e), down to 0. At 120 bpm, a
        // region [0, 8) with a fade-in of 1.5 s, taken at [2, 4), gives a buffer_start 1 s later,
        // a duration of 1 s and a fade-in of 0.5 s.
        region p = r;
        p.id = fresh_id();
        p.start_time = s;
        p.buffer_start = r.buffer_start + sec(s - g);
        p.duration_raw = sec(e - s);
        p.fade_in_duration = std::max(0.0, r.fade_in_duration - sec(s - g));
        p.fade_out_duration = std::max(0.0, r.fade_out_duration - sec(l - e));
        return p;
    }

    // [s, l) of a region crossing the start.
    region from_start(const region& r, double g, double l, double s) const
    {
        region p = r;
        p.id = fresh_id();
        p.start_time = s;
        p.buffer_start += sec(s - g);
        p.duration_raw = sec(l - s);
        p.fade_in_duration = std::max(0.0, r.fade_in_duration - sec(s - g));
        // The region's own end is kept, so its fade-out is not shortened by the cut, but it is
        // capped at what the fade-in leaves of the shorter duration.
        p.fade_out_duration = std::min(r.fade_out_duration, p.duration_raw - p.fade_in_duration);
        return p;
    }

    // [g, e) of a region crossing the end.
    region to_end(const region& r, double length, double l, double e) const
    {
        region p = r;
        p.id = fresh_id();
        // The part begins where the region does, so start_time and buffer_start stay. The duration
        // comes from the beat length passed in rather than from r.duration_raw.
        p.duration_raw = sec(length) - sec(l - e);
        p.fade_out_duration = std::max(0.0, r.fade_out_duration - sec(l - e));
        p.fade_in_duration = std::min(r.fade_in_duration, p.duration_raw - p.fade_out_duration);
        return p;
    }

    // The head [g, s) that stays under the region's own id.
    region head(region r, double length, double l, double s) const
    {
        const double fade_in = r.fade_in_duration;
        // The cut comes off the end, so it eats into the fade-out, and the fade-in is then capped
        // at what is left. At 120 bpm a region [0, 4) cut at 3 keeps 2 - 0.5 = 1.5 s.
        r.duration_raw = sec(length) - sec(l - s);
        r.fade_out_duration = std::max(0.0, r.fade_out_duration - sec(l - s));
        r.fade_in_duration = std::min(fade_in, r.duration_raw - r.fade_out_duration);
        return r;
    }

    // The rest [e, l) after the range.
    region rest(region r, double g, double length, double e) const
    {
        const double fade_out = r.fade_out_duration;
        r.start_time = e;
        // Moving the start without moving buffer_start by the same time would make the remaining
        // audio play late. The id stays that of r; a caller that also keeps the head has to
        // replace it.
        r.buffer_start += sec(e - g);
        r.duration_raw = sec(length) - sec(e - g);
        r.fade_in_duration = std::max(0.0, r.fade_in_duration - sec(e - g));
        r.fade_out_duration = std::min(fade_out, r.duration_raw - r.fade_in_duration);
        return r;
    }
};

// A time range in beats counted from the start of one item, with the tempo used for it. Nothing is
// clipped to the item: s is negative when the range begins before it, and e may lie past its end.
struct item_range
{
    double bpm;
    double s;
    double e;
};

item_range beats_in(const timeline_item& item, seconds start, seconds end)
{
    // For an item starting at 10 s with 120 bpm, the range 9 s to 12 s becomes beats -2 to 4.
    const double bpm = item.bpm;
    return {bpm, (start - item.start).count() * bpm / 60.0,
            (end - item.start).count() * bpm / 60.0};
}

timeline_items_iterator first_ending_after(const timeline_items& items, seconds t)
{
    // The binary search needs items ordered by their end. An item ending exactly at t is passed
    // over, and the result is items.end() when no item ends later.
    return std::partition_point(items.begin(), items.end(),
                                [t](const timeline_item& i) { return i.end <= t; });
}

// The writes clear_lane makes, on a lane and on a lane copied out.
void insert_at(lane& regions, std::size_t i, region r)
{
    // Operations on a persistent lane return a new value, so the result has to be assigned back.
    // Moving the old value in gives up this reference to its nodes first.
    regions = std::move(regions).insert(i, std::move(r));
}
void set_at(lane& regions, std::size_t i, region r)
{
    regions = std::move(regions).set(i, std::move(r));
}
void erase_at(lane& regions, std::size_t i)
{
    regions = std::move(regions).erase(i);
}
void insert_at(std::vector<region>& regions, std::size_t i, region r)
{
    regions.insert(regions.begin() + static_cast<std::ptrdiff_t>(i), std::move(r));
}
void set_at(std::vector<region>& regions, std::size_t i, region r)
{
    regions[i] = std::move(r);
}
void erase_at(std::vector<region>& regions, std::size_t i)
{
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i));
}

// Lane is a lane or a std::vector of regions, changed in place.
template <class Engine, class Lane, class OnRemoved>
std::size_t clear_in_place(Engine& engine, double bpm, Lane& regions, audio::beats_t start,
                           audio::beats_t end, const OnRemoved& on_removed)
{
    const double s = start.count();
    // A reversed range would leave a cut head and a tail overlapping.
    const double e = std::max(end.count(), s);
    // pos indexes the lane as it is being changed, while j below counts positions in the lane as
    // given, which is what on_removed receives. They drift apart with each region erased.
    std::size_t pos = detail::region_after_index(regions, start, bpm);
    if (pos == regions.size()) {
        // No region is left to cut, so regions that fill the range belong at the end of the lane.
        return pos;
    }
    const lane_clearer<Engine> make{engine, bpm};
    // regions[pos, size) is always the part of the lane as given from j on,
    // so the regions still to come are read from it, and a lane of picks
    // cleared one after the other copies its nodes once rather than per
    // region.
    for (std::size_t j = pos; pos < regions.size(); ++j) {
        // A copy, since the slot it comes from is overwritten or erased below while r is still
        // needed.
        const region r = regions[pos];
        const double g = r.start_time;
        const double length = detail::region_duration_at(regions, pos, bpm);
        const double l = g + length;
        // The range lies strictly inside the region. Clearing [2, 4) from [0, 8) reports [2, 4),
        // leaves [0, 2) under the old id and [4, 8) under a new one, and returns the position
        // between them. An empty range inside a region still splits it, with nothing reported.
        if (g < s && l > e) {
            if (e - s > min_region_length) {
                // The part is built, and its id drawn, even when on_removed ignores it, so
                // clearing with and without a callback advances the generator alike.
                on_removed(j, make.middle(r, g, l, s, e));
            }
            if (length - (e - g) > min_region_length) {
                region tail = make.rest(r, g, length, e);
                tail.id = make.fresh_id();
                // The tail goes in before the head is written, while pos still names the source
                // region. Whether the head is then kept or erased, pos ends up directly in front
                // of the tail.
                insert_at(regions, pos + 1, std::move(tail));
            }
            if (length - (l - s) > min_region_length) {
                set_at(regions, pos, make.head(r, length, l, s));
                ++pos;
            } else {
                erase_at(regions, pos);
            }
            break;
        }
        if (s <= g && l <= e) {
            // A region wholly inside is reported unchanged, under its own id and whatever its
            // length. After the erase, pos already names the next region, so it is not advanced.
            on_removed(j, r);
            erase_at(regions, pos);
            continue;
        }
        if (g < s) { // crosses the start, ends inside
            if (l - s > min_region_length) {
                on_removed(j, make.from_start(r, g, l, s));
            }
            // A head too short to keep is dropped with the rest of the region; otherwise pos steps
            // over it, so that filling regions land behind it.
            if (length - (l - s) < min_region_length) {
                erase_at(regions, pos);
            } else {
                set_at(regions, pos, make.head(r, length, l, s));
                ++pos;
            }
            continue;
        }
        if (g < e) { // starts inside, crosses the end
            if (e - g > min_region_length) {
                on_removed(j, make.to_end(r, length, l, e));
            }
            if (length - (e - g) < min_region_length) {
                erase_at(regions, pos);
            } else {
                // The shortened region keeps its id, and pos is not advanced because the range
                // lies in front of it.
                set_at(regions, pos, make.rest(r, g, length, e));
            }
        }
        break; // the rest of the lane lies after the range
    }
    return pos;
}

template <class Engine, class OnRemoved>
std::pair<lane, std::size_t> clear_lane(Engine& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end,
                                        const OnRemoved& on_removed)
{
    // The lane was taken by value, so a caller that passed a copy still has its own lane
    // unchanged.
    const std::size_t pos = clear_in_place(engine, bpm, regions, start, end, on_removed);
    return {std::move(regions), pos};
}

void nothing_removed(std::size_t, const region&)
{
}

} // namespace

std::pair<lane, std::size_t> clear_time(util::random_engine& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end,
                                        const removed_region_fn& on_removed)
{
    return clear_lane(engine, bpm, std::move(regions), start, end, on_removed);
}

std::pair<lane, std::size_t> clear_time(util::random_engine& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end)
{
    return clear_lane(engine, bpm, std::move(regions), start, end, nothing_removed);
}

std::pair<lane, std::size_t> clear_time(shared_generator& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end)
{
    return clear_lane(engine, bpm, std::move(regions), start, end, nothing_removed);
}

lane_writer::lane_writer(lane regions, bool copy) : lane_(std::move(regions)), copied_(copy)
{
    if (copy) {
        // Room for one more region than the lane has, so a first insertion or split need not
        // reallocate.
        copy_.reserve(lane_.size() + 1);
        lane_.for_each_chunk([&](const region* first, const region* last) {
            copy_.insert(copy_.end(), first, last);
        });
    }
}

std::size_t lane_writer::clear_time(shared_generator& engine, double bpm, audio::beats_t start,
                                    audio::beats_t end)
{
    // Set even if the clear turns out to change nothing; a copied lane is then still rebuilt in
    // finish.
    written_ = true;
    return copied_ ? clear_in_place(engine, bpm, copy_, start, end, nothing_removed)
                   : clear_in_place(engine, bpm, lane_, start, end, nothing_removed);
}

void lane_writer::insert(std::size_t i, region r)
{
    written_ = true;
    if (copied_) {
        insert_at(copy_, i, std::move(r));
    } else {
        insert_at(lane_, i, std::move(r));
    }
}

lane lane_writer::finish() &&
{
    // Without a copy, lane_ already holds the edits. With an unwritten copy it is still the lane
    // as given, and returning it keeps its nodes shared instead of building equal ones.
    if (!copied_ || !written_) {
        return std::move(lane_);
    }
    return lane{}.append(copy_.data(), copy_.data() + copy_.size());
}

regions_copy copy_time(const arrangement& a, const timeline_state& state, const time_selection& sel,
                       util::random_engine& engine)
{
    regions_copy copy;
    const auto& items = state.items;
    if (sel.start.index >= items.size()) {
        return copy;
    }
    const seconds start = sel.start.to_seconds(items);
    const seconds end = sel.end.to_seconds(items);
    // An item that starts exactly at the end of the selection is left out.
    for (std::size_t i = sel.start.index; i < items.size() && end > items[i].start; ++i) {
        const auto& item = items[i];
        const section& s = a.sections.at(item.section_id);
        const auto range = beats_in(item, start, end);
        std::size_t track_index = 0;
        for (const auto& track_id : a.track_order) {
            const lane* l = s.regions.find(track_id);
            if (l != nullptr && sel.tracks.count(track_id) != 0) {
                // The cleared lane is thrown away: clear_time works on its own copy and serves
                // here to find and trim the parts.
                clear_time(
                    engine, range.bpm, *l, audio::beats_t{range.s}, audio::beats_t{range.e},
                    [&](std::size_t j, const region& part) {
                        // Whole regions are reported under their original id, so each part gets a
                        // new one here, on top of the id already drawn for a trimmed part.
                        region r = part;
                        r.id = util::random_uuid<region>(engine);
                        copy.picks.push_back(
                            {i, track_index, j, track_id, item.section_id, r.id,
                             uuid_for<audio_file_tag>{}, audio::beats_t{r.start_time},
                             audio::beats_t{r.start_time + r.duration_raw * range.bpm / 60.0}});
                        // r is moved from here, so the pick, which reads its id and times, has to
                        // be made first.
                        copy.regions = copy.regions.insert(std::move(r));
                    });
            }
            // Counts tracks that are not selected too, so the index is a place in the whole track
            // order.
            ++track_index;
        }
    }
    return copy;
}

std::pair<regions_copy, arrangement> copy_time(arrangement a, const timeline_state& state,
                                               const time_selection& sel)
{
    // The generator has to be advanced before a is moved into the result, or the returned
    // arrangement would repeat the same ids.
    auto copy = copy_time(a, state, sel, a.generator);
    return {std::move(copy), std::move(a)};
}

std::pair<regions_copy, arrangement> cut_time(arrangement a, const timeline_state& state,
                                              time_selection sel)
{
    regions_copy copy;
    const auto& items = state.items;
    const auto [start, end] = time_range(items, sel);
    for (std::size_t i = sel.start.index; i < items.size() && end > items[i].start; ++i) {
        const auto& item = items[i];
        if (a.sections.find(item.section_id) == nullptr) {
            // Unlike copy_time, which throws, an item whose section is absent is skipped.
            continue;
        }
        const auto range = beats_in(item, start, end);
        // The result is stored before the next item is handled. When two items share a section,
        // the second one clears what the first left, and its lane positions j refer to that
        // shortened lane.
        a.sections = a.sections.update(item.section_id, [&](section s) {
            std::size_t track_index = 0;
            for (const auto& track_id : a.track_order) {
                if (sel.tracks.count(track_id) != 0) {
                    s.regions = s.regions.update(track_id, [&](const lane& l) {
                        return clear_time(
                                   a.generator, range.bpm, l, audio::beats_t{range.s},
                                   audio::beats_t{range.e},
                                   [&](std::size_t j, const region& part) {
                                       copy.picks.push_back(
                                           {i, track_index, j, track_id, item.section_id, part.id,
                                            uuid_for<audio_file_tag>{},
                                            audio::beats_t{part.start_time},
                                            audio::beats_t{part.start_time +
                                                           part.duration_raw * range.bpm / 60.0}});
                                       copy.regions = copy.regions.insert(part);
                                   })
                            .first;
                    });
                }
                ++track_index;
            }
            return s;
        });
    }
    return {std::move(copy), std::move(a)};
}

arrangement delete_time(arrangement a, const editor& e, track_id_set tracks, seconds start,
                        seconds end)
{
    const auto& items = e.timeline.items;
    const auto first = first_ending_after(items, start);
    if (first == items.end()) {
        return a;
    }
    // Items [0, 4) and [4, 8) with an end of 4 make last the second item, whose range then ends at
    // its beat 0. An end past the whole timeline falls back to the final item, which exists
    // because first was found.
    auto last = first_ending_after(items, end);
    if (last == items.end()) {
        --last;
    }
    for (auto it = first; item_index(it) <= item_index(last); ++it) {
        const auto& item = *it;
        if (a.sections.find(item.section_id) == nullptr) {
            continue;
        }
        const auto range = beats_in(item, start, end);
        a.sections = a.sections.update(item.section_id, [&](section s) {
            for (const auto& track_id : tracks) {
                s.regions = s.regions.update(track_id, [&](const lane& l) {
                    return clear_time(a.generator, range.bpm, l, audio::beats_t{range.s},
                                      audio::beats_t{range.e})
                        .first;
                });
            }
            return s;
        });
    }
    return a;
}

} // namespace osr::model
