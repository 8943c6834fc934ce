#pragma once

// The demo's adaptive piece, with its audio synthesised at a given rate, and
// what a version of its bulk render plays: the sections drawn, the regions
// chosen in each and where they sound. The demo prints it; its test renders
// it and listens.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "osr/audio/buffer.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"

namespace osr::demo {

using util::uuid_for;

struct piece
{
    model::arrangement arrangement;
    model::audio_cache cache;
    std::vector<uuid_for<model::track>> tracks; // in the arrangement's order
    std::map<uuid_for<model::track>, std::string> track_names;
    std::map<uuid_for<model::region>, std::string> region_names;
    std::map<uuid_for<model::section>, std::string> section_names;
};

// Five sections over seven tracks and a form "song". Every region sits alone
// in its lane, so that nothing a version chooses is cut by a region it did
// not: the two melodies are alternatives of one group on tracks of their
// own, and the fills have a track of their own.
piece make_piece(int sample_rate);

// Times are seconds from the start of the version.
struct planned_section
{
    std::string name;
    double start = 0.0;
    double end = 0.0;
    double bpm = 0.0;
};

struct planned_region
{
    std::string name;
    uuid_for<model::track> track;
    double start = 0.0;
    double end = 0.0; // the region's own end or its section's, whichever is first
};

struct version_plan
{
    std::vector<planned_section> sections;
    std::vector<planned_region> regions; // by section, then by track order
    double length() const { return sections.empty() ? 0.0 : sections.back().end; }
};

// What version `index` of a render of `duration` seeded with `seed` plays:
// the sections it draws with the version's engine, and the regions of its
// timeline's second choice, which it plays because the player re-chooses as
// it starts.
version_plan plan_version(const piece& p, std::uint32_t seed, std::uint64_t index,
                          std::chrono::duration<double> duration);

// One row per track, one column per bar (a mark for each half bar: '#' where
// a region sounds, '.' where none does), the section names above; systems
// are broken at section starts to stay within `width` characters.
std::string text_view(const piece& p, const version_plan& plan, std::size_t width = 100);

struct levels
{
    double peak_dbfs = 0.0; // -infinity for silence
    double rms_dbfs = 0.0;
};

// The level of both channels of frames [first, last) of `b`.
levels measure(const audio::stereo_buffer& b, std::int64_t first, std::int64_t last);
levels measure(const audio::stereo_buffer& b);

} // namespace osr::demo
