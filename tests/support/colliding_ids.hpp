#pragma once

// A piece of one section in which every track has one region: the track
// ids all share their first word (the hash of an identifier), as a document
// may choose, or are drawn at random.

#include "osr/format/document.hpp"

#include <cstdint>
#include <random>
#include <set>

namespace osr::test {

inline model::document_t piece_of_tracks(std::size_t tracks, bool sharing_first_word)
{
    using namespace osr::model;
    std::mt19937_64 engine{tracks};
    const auto version_4 = [&] { return (engine() & 0xfff0ffffffffffffull) | 0x0004000000000000ull; };
    arrangement a;
    section sec;
    sec.id = {0x1111111111114111ull, 0x8000000000000018ull};
    sec.name = "section";
    const uuid_for<audio_file_tag> file{0x2222222222224222ull, 0x8000000000000028ull};
    a.audio_files = a.audio_files.set(file, "take.wav");
    a.audio_file_order = a.audio_file_order.push_back(file);
    std::set<std::uint64_t> seconds;
    while (a.tracks.size() < tracks) {
        const std::uint64_t w1 = (engine() & ~std::uint64_t{15}) | 8;
        if (!seconds.insert(w1).second)
            continue;
        track t;
        t.id = {sharing_first_word ? 0x0123456789ab4defull : version_4(), w1};
        t.name = "track";
        a.tracks = a.tracks.insert(t);
        a.track_order = a.track_order.push_back(t.id);
        region r;
        r.id = {version_4(), (engine() & ~std::uint64_t{15}) | 8};
        r.audio_id = file;
        r.duration_raw = 1.0;
        sec.regions = sec.regions.set(t.id, lane{}.push_back(r));
    }
    form f;
    f.id = {0x3333333333334333ull, 0x8000000000000038ull};
    f.name = "form";
    f.start_probabilities = f.start_probabilities.set(sec.id, 1.0f);
    a.sections = a.sections.insert(sec);
    a.section_order = a.section_order.push_back(sec.id);
    a.timeline.ids = a.timeline.ids.push_back(sec.id);
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    document_t d;
    d.arrangement = a;
    return d;
}

} // namespace osr::test
