/*
 * Builds small arrangements, timeline states and selections for the model tests. Ids come from
 * plain numbers, so a test can name a track, section or region without looking it up. Data flows
 * one way: arrangement_builder fills an arrangement, state_for derives the timeline items from it,
 * and the position and pick helpers work against those items. The state does not follow later
 * edits, so an arrangement changed after state_for needs a new one. three_items runs that whole
 * path once and holds the result.
 */
#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/items.hpp"
#include "osr/model/timeline/queries.hpp"
#include "osr/model/timeline/time_pos.hpp"
#include "osr/model/timeline/timeline_state.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace osr::model::test {

// The first half carries an offset per kind: track 1 is {0x101, 1} and section 1 is {0x201, 1}, so
// the same number never gives the same id value for two kinds.
inline uuid_for<track> track_n(std::uint64_t n)
{
    return {0x100 + n, n};
}
inline uuid_for<section> section_n(std::uint64_t n)
{
    return {0x200 + n, n};
}
inline uuid_for<region> region_n(std::uint64_t n)
{
    return {0x300 + n, n};
}

inline track_id_set tracks_of(std::initializer_list<uuid_for<track>> ids)
{
    track_id_set s;
    for (const auto& id : ids) {
        // The grown set is what insert returns, so it has to be assigned back.
        s = s.insert(id);
    }
    return s;
}

// An arrangement at 120 bpm in 4/4, built up by the tests.
struct arrangement_builder
{
    arrangement a;

    arrangement_builder& add_tracks(std::uint64_t count)
    {
        for (std::uint64_t i = 0; i < count; ++i) {
            track t;
            // The number is the length of track_order before the push. The track at position i
            // therefore has the id track_n(i), also when add_tracks is called more than once.
            t.id = track_n(a.track_order.size());
            a.tracks = a.tracks.insert(t);
            a.track_order = a.track_order.push_back(t.id);
        }
        return *this;
    }

    // Stores the section without placing it in time: it gets no timeline item until timeline()
    // lists it.
    arrangement_builder& add_section(uuid_for<section> id, double beats,
                                     std::optional<double> bpm = std::nullopt)
    {
        section s;
        s.id = id;
        s.duration = beats;
        s.bpm = bpm;
        a.sections = a.sections.insert(s);
        a.section_order = a.section_order.push_back(id);
        return *this;
    }

    // A region on `t` in section `s`, `start` beats in, lasting `seconds_long`.
    arrangement_builder& add_region(uuid_for<section> s, uuid_for<track> t, uuid_for<region> id,
                                    double start, double seconds_long)
    {
        region r;
        r.id = id;
        r.start_time = start;
        r.duration_raw = seconds_long;
        a.sections = a.sections.update(s, [&](section sec) {
            // The region goes to the end of the lane whatever its start, so calls must come in the
            // order the lane should have.
            sec.regions = sec.regions.update(t, [&](lane l) { return l.push_back(r); });
            return sec;
        });
        return *this;
    }

    arrangement_builder& timeline(std::initializer_list<uuid_for<section>> ids)
    {
        // Each call replaces the timeline. An id may be listed twice, which gives one section two
        // items.
        a.timeline.ids = {};
        for (const auto& id : ids) {
            a.timeline.ids = a.timeline.ids.push_back(id);
        }
        return *this;
    }
};

inline timeline_state state_for(const arrangement& a)
{
    timeline_state s;
    s.ids = a.timeline.ids;
    s.items = make_timeline_items(a, a.timeline.ids);
    return s;
}

inline time_pos pos(const timeline_items& items, std::size_t i, double beats)
{
    // An index at or past the end gets an empty section id instead of a read out of range, so
    // tests can build positions beyond the timeline.
    return time_pos{i < items.size() ? items[i].section_id : uuid_for<section>{}, i,
                    audio::beats_t{beats}};
}

inline time_pos at_seconds(const timeline_items& items, double t)
{
    return time_pos::from_seconds(items, seconds{t});
}

inline timeline_pick pick_of(const arrangement& a, const timeline_items& items, std::size_t item,
                             std::int64_t track_index, std::size_t region_index)
{
    return pick_timeline(a, items, item, track_index, region_index);
}

// Takes the values as given and looks nothing up, so a pick may be stale or past the end.
// region_index is left at its default for the test to set.
inline timeline_pick make_pick(std::size_t item, std::size_t track_index, uuid_for<track> t,
                               uuid_for<section> s, uuid_for<region> r, double start, double end)
{
    timeline_pick p;
    p.item_index = item;
    p.track_index = track_index;
    p.track_id = t;
    p.section_id = s;
    p.region_id = r;
    p.start = audio::beats_t{start};
    p.end = audio::beats_t{end};
    return p;
}

inline region_selection picks(std::initializer_list<timeline_pick> ps)
{
    pick_table t;
    for (const auto& p : ps) {
        t = t.insert(p);
    }
    return region_selection{t};
}

// Three items on two tracks, the middle one at its own tempo:
//   item 0: section X, 0-2 s (4 beats at 120); on track 0 a region at beats 1-2
//   item 1: section Y, 2-6 s (4 beats at 60);  on track 1 a region at beats 1-2
//   item 2: section X again, 6-8 s
struct three_items
{
    arrangement a;
    timeline_state state;
    uuid_for<section> x = section_n(1);
    uuid_for<section> y = section_n(2);
    uuid_for<track> t0 = track_n(0);
    uuid_for<track> t1 = track_n(1);
    uuid_for<region> rx = region_n(1);
    uuid_for<region> ry = region_n(2);

    three_items()
    {
        arrangement_builder b;
        // Region lengths are in seconds while the tempos differ: 0.5 s at 120 bpm and 1.0 s at 60
        // bpm both last one beat, so both regions end at beat 2.
        b.add_tracks(2)
            .add_section(x, 4.0)
            .add_section(y, 4.0, 60.0)
            .add_region(x, t0, rx, 1.0, 0.5)
            .add_region(y, t1, ry, 1.0, 1.0)
            .timeline({x, y, x});
        a = b.a;
        state = state_for(a);
    }

    const timeline_items& items() const { return state.items; }
    time_pos p(std::size_t i, double beats) const { return pos(items(), i, beats); }
};

} // namespace osr::model::test
