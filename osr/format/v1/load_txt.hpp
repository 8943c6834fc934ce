#pragma once

// The import of legacy text documents into the version-3 records, which the
// format upgrade lifts to the current model.

#include "osr/format/v3/records.hpp"
#include "osr/util/random.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <unordered_map>
#include <vector>

namespace osr::format::v1 {

// Reads a legacy text document from the stream's position and returns its
// arrangement. Every identifier is drawn from an engine seeded with the seed
// (modulo 2^32), so one seed always gives the same record. Malformed input
// raises std::runtime_error (or the conversions' std::invalid_argument and
// std::out_of_range); what the import can go on with is logged as a warning.
// The stream is left where reading stopped.
v3::arrangement load_txt(std::istream& stream, std::uint64_t seed);

// Longest line read, in bytes without the line end. Real lines stay far
// below it (it holds a playlist of 2,000 sections); longer lines are refused
// before they are matched, which bounds the matcher's work on every line.
inline constexpr std::size_t max_line_length = 4096;

// Most regions one import places, repeats and link copies included: a loop
// count or an endless section cannot make it fill the memory.
inline constexpr std::size_t max_regions = std::size_t{1} << 18;

// Per track, the extra tracks that take its overlapping regions, in order of
// creation.
using extra_lane_table = std::unordered_map<track_id, std::vector<track_id>>;

// One section's regions by track (read tracks and lanes alike).
using region_lists = std::unordered_map<track_id, std::vector<v3::region>>;

// Moves overlapping regions onto lanes, per section in order and within it
// per track of `tracks` in order: each list is sorted by start; a region
// that starts before the end of the last one kept on the track goes to the
// first of the track's lanes whose last region in the section ends at or
// before its start (a lane with none in the section takes it), or else to a
// new lane, whose id is drawn from `ids` and appended to `extra_lanes`.
// Time grows with the regions as n log n, however many lanes they need.
void split_lanes(std::vector<region_lists>& section_regions, const std::vector<v3::track>& tracks,
                 extra_lane_table& extra_lanes, util::random_engine& ids);

// Every track in order, and after each a copy of it under each of its lanes'
// ids.
persist::table<v3::track> build_track_table(const std::vector<v3::track>& tracks,
                                            const extra_lane_table& extra_lanes);

} // namespace osr::format::v1
