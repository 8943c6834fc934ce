#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/util/beats.hpp"

#include <chrono>
#include <cstddef>
#include <utility>

namespace osr::model {

using lane_iterator = decltype(std::declval<const lane&>().begin());

// A region belongs to its section only when it starts at least this many
// beats before the section's end.
inline constexpr double min_start_gap = 0.01;

// The shortest piece of a region an edit leaves behind, in beats.
inline constexpr double min_region_length = 0.01;

namespace detail {
// region_duration and region_after over any indexable sequence of regions: a
// lane, or a lane copied out into a vector for a run of edits.
template <class Lane> double region_duration_at(const Lane& regions, std::size_t k, double bpm)
{
    if (k >= regions.size()) {
        return 0.0;
    }
    const auto& r = regions[k];
    const double raw = r.duration_raw * bpm / 60.0;
    if (k + 1 < regions.size()) {
        const double next_start = regions[k + 1].start_time;
        if (next_start < r.start_time + raw) {
            return next_start - r.start_time;
        }
    }
    return raw;
}

template <class Lane>
std::size_t region_after_index(const Lane& regions, audio::beats_t position, double bpm)
{
    const double p = position.count();
    std::size_t lo = 0;
    std::size_t hi = regions.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (regions[mid].start_time + region_duration_at(regions, mid, bpm) > p) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}
} // namespace detail

// Audible length in beats of region `k`: its raw length at `bpm`, cut by the
// start of the next region. 0 past the end of the lane.
double region_duration(const lane& regions, std::size_t k, double bpm);
double region_duration(const lane& regions, lane_iterator it, double bpm);

// First region that ends after `position`; the lane's end when none does.
lane_iterator region_after(const lane& regions, audio::beats_t position, double bpm);
// The region sounding at `position` (start included, end excluded), or end.
lane_iterator region_at(const lane& regions, audio::beats_t position, double bpm);
// The last region starting before `position`, or end.
lane_iterator region_before(const lane& regions, audio::beats_t position);
// The region whose nearer edge is closest to `position`: the last region
// starting before it, or the next one when that one starts nearer; end for an
// empty lane.
lane_iterator region_nearest(const lane& regions, audio::beats_t position, double bpm);

// How far the raw length of `a` reaches past the start of `b`, in beats.
double overlapping_part_duration(const region& a, const region& b, double bpm);

bool region_starts_inside_section(audio::beats_t start, audio::beats_t section_length);
bool region_starts_inside_section(std::chrono::duration<double> start,
                                  std::chrono::duration<double> section_length, double bpm);

// The section's length extended to the furthest end of a region that starts
// inside it and sounds past its end, with that region per track (its raw
// length cut to what sounds).
std::pair<double, persist::map<uuid_for<track>, region>> duration_with_overhang(const section& s,
                                                                                double bpm);

} // namespace osr::model
