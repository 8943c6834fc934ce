/*
 * Answers position queries on a lane of regions and measures how far regions sound past their
 * section's end. Positions are in beats while a region's raw length is in seconds, so most
 * calculations need the tempo. The searches are binary and rely on the lane being sorted by start
 * time. Since a region is cut where the next one starts, the audible ends are in order too, which
 * lets region_after search by end.
 */
#include "osr/model/arrangement/lanes.hpp"

#include <algorithm>
#include <iterator>

namespace osr::model {

namespace {

double raw_beats(const region& r, double bpm)
{
    // Seconds to beats: 2 s at 120 bpm is 4 beats.
    return r.duration_raw * bpm / 60.0;
}

} // namespace

double region_duration(const lane& regions, std::size_t k, double bpm)
{
    return detail::region_duration_at(regions, k, bpm);
}

double region_duration(const lane& regions, lane_iterator it, double bpm)
{
    return region_duration(regions, static_cast<std::size_t>(std::distance(regions.begin(), it)),
                           bpm);
}

lane_iterator region_after(const lane& regions, audio::beats_t position, double bpm)
{
    return regions.begin() +
           static_cast<std::ptrdiff_t>(detail::region_after_index(regions, position, bpm));
}

lane_iterator region_at(const lane& regions, audio::beats_t position, double bpm)
{
    const auto it = region_after(regions, position, bpm);
    // The region found ends after the position but may also start after it; then the position lies
    // in a gap and no region sounds there.
    if (it != regions.end() && it->start_time <= position.count()) {
        return it;
    }
    return regions.end();
}

lane_iterator region_before(const lane& regions, audio::beats_t position)
{
    const double p = position.count();
    const auto first_not_before = std::partition_point(
        regions.begin(), regions.end(), [p](const region& r) { return r.start_time < p; });
    if (first_not_before == regions.begin()) {
        return regions.end();
    }
    return std::prev(first_not_before);
}

lane_iterator region_nearest(const lane& regions, audio::beats_t position, double bpm)
{
    const double p = position.count();
    const auto before = region_before(regions, position);
    // Same test as in region_before, so this is the region directly following `before`, or the
    // first one when `before` is the end.
    const auto after = std::partition_point(regions.begin(), regions.end(),
                                            [p](const region& r) { return r.start_time < p; });
    if (after == regions.end()) {
        return before;
    }
    if (before == regions.end()) {
        return after;
    }
    // Inside the earlier region its own edges are the nearer ones; in a gap
    // compare its end with the next start, the earlier region winning a tie.
    const double before_end = before->start_time + region_duration(regions, before, bpm);
    // Zero while the position is inside the earlier region. With that region ending at 4 and the
    // next starting at 8, position 6 gives 2 and 2 and keeps the earlier one; position 7 gives 3
    // and 1 and picks the next.
    const double gap_before = std::max(0.0, p - before_end);
    const double gap_after = after->start_time - p;
    return gap_after < gap_before ? after : before;
}

double overlapping_part_duration(const region& a, const region& b, double bpm)
{
    return std::max(0.0, raw_beats(a, bpm) + a.start_time - b.start_time);
}

bool region_starts_inside_section(audio::beats_t start, audio::beats_t section_length)
{
    return section_length.count() - start.count() >= min_start_gap;
}

bool region_starts_inside_section(std::chrono::duration<double> start,
                                  std::chrono::duration<double> section_length, double bpm)
{
    // The gap is defined in beats, so it is converted to seconds: 0.005 s at 120 bpm. The tempo
    // must not be zero.
    return section_length.count() - start.count() >= min_start_gap * 60.0 / bpm;
}

std::pair<double, persist::map<uuid_for<track>, region>> duration_with_overhang(const section& s,
                                                                                double bpm)
{
    double length = s.duration;
    persist::map<uuid_for<track>, region> overhangs;
    for (const auto& [track_id, regions] : s.regions) {
        // Walks backwards, since only the last regions can reach past the section's end.
        for (std::size_t k = regions.size(); k-- > 0;) {
            const auto& r = regions[k];
            const double duration = region_duration(regions, k, bpm);
            const double end = r.start_time + duration;
            // Earlier regions end no later than this one, so none of them can overhang either.
            if (s.duration >= end) {
                break;
            }
            // A region starting too near the end or beyond it is passed over, and the walk goes on
            // to the one before.
            if (s.duration - r.start_time >= min_start_gap) {
                length = std::max(length, end);
                auto tail = r;
                // Back to seconds, so that the copy's raw length equals what sounds: 6 beats at
                // 120 bpm become 3 s.
                tail.duration_raw = duration * 60.0 / bpm;
                overhangs = overhangs.set(track_id, std::move(tail));
                break;
            }
        }
    }
    return {length, overhangs};
}

} // namespace osr::model
