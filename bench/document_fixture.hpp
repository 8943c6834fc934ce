/*
 * Builds the same document on every call, with no input and no randomness, so that timings can be
 * compared between runs. Ids are computed from a kind and a counter, which lets one part refer to
 * another by working out its id again. The containers are persistent: adding to one returns a new
 * container, which has to be assigned back. Tracks therefore come first, then sections with their
 * lanes, and last the form gathered along the way.
 */
#pragma once

// The document of the document benchmarks: 16,000 regions in 200 sections
// of 32 tracks (two or three regions per lane), a form through every
// section, the timeline over all of them.

#include "osr/format/document.hpp"

#include <cstdint>
#include <string>

namespace osr::bench {

using namespace osr::model;

// The shift by 8 clears the top byte for the kind, and the multiplication scatters successive n
// over the rest. The second word keeps ids of one kind distinct: n = 0 gives 24, n = 1 gives 40.
template <class Tag> util::uuid_for<Tag> id(std::uint64_t kind, std::uint64_t n)
{
    return {(kind << 56) | (n * 0x9e3779b97f4a7c15ull >> 8) | 0x0004000000000000ull,
            ((n + 1) << 4) | 8};
}

inline arrangement make_arrangement()
{
    arrangement a;
    for (int t = 0; t < 32; ++t) {
        track tr;
        tr.id = id<track>(1, static_cast<std::uint64_t>(t));
        tr.name = "track " + std::to_string(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    const auto file = id<audio_file_tag>(5, 0);
    a.audio_files = a.audio_files.set(file, "audio/take.wav");
    a.audio_file_order = a.audio_file_order.push_back(file);
    form f;
    f.id = id<form>(2, 0);
    f.name = "form";
    // Runs on across lanes and sections, so region ids are unique in the whole document.
    std::uint64_t next_region = 0;
    for (int s = 0; s < 200; ++s) {
        section sec;
        sec.id = id<section>(3, static_cast<std::uint64_t>(s));
        sec.name = "section " + std::to_string(s);
        for (int t = 0; t < 32; ++t) {
            lane l;
            // 16 even tracks with 3 regions and 16 odd ones with 2 make 80 a section, or 16,000 in
            // 200 sections.
            for (int r = 0; r < (t % 2 == 0 ? 3 : 2); ++r) {
                region reg;
                reg.id = id<region>(4, next_region++);
                reg.audio_id = file;
                // Starts of 0, 4 and 8 with a duration of 1.5 keep the regions of a lane apart.
                reg.start_time = r * 4.0;
                reg.duration_raw = 1.5;
                reg.buffer_start = 0.25 * r;
                reg.fade_out_duration = 0.01;
                reg.probability = static_cast<float>((r * 37) % 101);
                // Only the second region of a lane gets a nonzero group, from 1 to 8 by section:
                // section 9 gives 2.
                reg.group.value = r == 1 ? 1 + s % 8 : 0;
                l = l.push_back(reg);
            }
            sec.regions = sec.regions.set(a.track_order[static_cast<std::size_t>(t)], l);
        }
        f.start_probabilities = f.start_probabilities.set(sec.id, 1.0f);
        if (s > 0) {
            // Links each section to the one after it, 199 transitions in all.
            f.transition_probabilities = f.transition_probabilities.set(
                {id<section>(3, static_cast<std::uint64_t>(s - 1)), sec.id}, 100.0f);
        }
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
        a.timeline.ids = a.timeline.ids.push_back(sec.id);
    }
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    return a;
}

inline document_t make_document()
{
    document_t d;
    d.arrangement = make_arrangement();
    return d;
}

} // namespace osr::bench
