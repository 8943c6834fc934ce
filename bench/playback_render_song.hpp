/*
 * Builds the piece in memory: an arrangement, its decoded audio and the section ids to play. The
 * constructor's first loop makes each track with its sound and cache entry; the second lays one
 * region per track in every section. The loops agree only through make_id, so both must number
 * tracks and sounds alike.
 */
#pragma once

// The piece the render benchmarks play: 16 tracks, six sections of 30 s
// (3 minutes), every track a 30 s loop of its own tone with a slow tremolo.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "osr/audio/buffer.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/persist/flex_vector.hpp"

namespace osr::bench {

constexpr int rate = 48000;
constexpr int tracks = 16;
constexpr int sections = 6;
constexpr double section_seconds = 30.0; // 60 beats at 120 bpm
constexpr double piece_seconds = sections * section_seconds;

// The same n gives the same id each time: 0 gives 1 and 7, 2 gives 3 and 69. Across tags only the
// type differs.
template <class Tag> util::uuid_for<Tag> make_id(std::uint64_t n)
{
    return {n + 1, n * 31 + 7};
}

// One loop per track, each track its own pitch.
inline audio::stereo_buffer track_audio(int t, double seconds)
{
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> l(n), r(n);
    // Four tracks to the octave: 55 Hz at t = 0, 110 Hz at t = 4, about 740 Hz at t = 15.
    const double f = 55.0 * std::pow(2.0, t / 4.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / rate;
        // The tremolo factor swings between 0.2 and 1, so a track stays within 0.05 and all 16
        // summed within 0.8, before gain.
        const double v =
            0.05 * std::sin(2 * M_PI * f * x) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * x + t));
        l[i] = static_cast<float>(v);
        r[i] = static_cast<float>(v * (0.5 + 0.03 * t));
    }
    return {{persist::array<float>(l.begin(), l.end()), rate},
            {persist::array<float>(r.begin(), r.end()), rate}};
}

struct render_piece
{
    model::arrangement a;
    model::audio_cache cache;
    persist::flex_vector<util::uuid_for<model::section>> ids;
    std::vector<audio::stereo_buffer> loops;

    render_piece()
    {
        a.bpm = 120.0;
        for (int t = 0; t < tracks; ++t) {
            model::track tr;
            tr.id = make_id<model::track>(static_cast<std::uint64_t>(t));
            tr.name = "track " + std::to_string(t);
            tr.gain = 0.9f;
            // Repeats every five tracks: -0.4, -0.2, 0, 0.2, 0.4.
            tr.panning = static_cast<float>(t % 5 - 2) * 0.2f;
            a.tracks = a.tracks.insert(tr);
            a.track_order = a.track_order.push_back(tr.id);
            loops.push_back(track_audio(t, section_seconds));
            cache.entries = cache.entries.set(
                make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t)), {"", loops.back()});
        }
        for (int s = 0; s < sections; ++s) {
            model::section sec;
            sec.id = make_id<model::section>(static_cast<std::uint64_t>(s));
            // In beats: 30 s at 120 bpm make 60.
            sec.duration = section_seconds * 2.0;
            for (int t = 0; t < tracks; ++t) {
                model::region r;
                // Numbers run from 0 to 95 without repeats: section 2, track 3 gets 35.
                r.id = make_id<model::region>(static_cast<std::uint64_t>(s * tracks + t));
                r.audio_id = make_id<model::audio_file_tag>(static_cast<std::uint64_t>(t));
                r.duration_raw = section_seconds;
                sec.regions = sec.regions.set(make_id<model::track>(static_cast<std::uint64_t>(t)),
                                              model::lane{r});
            }
            a.sections = a.sections.insert(sec);
            a.section_order = a.section_order.push_back(sec.id);
            ids = ids.push_back(sec.id);
        }
    }
};

} // namespace osr::bench
