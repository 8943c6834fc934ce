/*
 * Rebuilds a version-2 record in the version-3 layout. Audio files, tracks and sections come first
 * and fill three maps from the old texts to the new ids; section probabilities, regions and the
 * editor's current section are then resolved through those maps, so the passes cannot be reordered
 * freely. Draws advance the arrangement's generator along the way, so for a given seed the new ids
 * also depend on the order of the input lists.
 */
#include "osr/format/upgrade.hpp"

#include "osr/util/log.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace osr::format {

namespace {

// Version 2 named tracks and sections freely; uuid texts keep their id,
// anything else gets a fresh one.
template <class Tag> uuid_for<Tag> id_from_text(const std::string& text, util::random_engine& g)
{
    // A free name is an ordinary case here: parse_uuid throws, the catch swallows it and control
    // falls through to the draw. A text that parses leaves the generator untouched.
    try {
        return util::parse_uuid<Tag>(text);
    } catch (const std::exception&) {
    }
    const auto id = util::random_uuid<Tag>(g);
    util::logger()->info("regenerating id for '{}' as '{}'", text, util::uuid_to_string(id));
    return id;
}

template <class Map, class Key> const typename Map::mapped_type* lookup(const Map& m, const Key& k)
{
    // The pointer aims into the map itself, so it is good only while the map keeps that entry;
    // null means the key is absent.
    const auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

} // namespace

v3::document_record upgrade_v2_to_v3(const v2::document_record& doc, std::uint32_t seed)
{
    const auto& in = doc.arrangement;
    v3::document_record out;
    out.version = doc.version;
    auto& a = out.arrangement;
    a.generator = util::random_engine(seed);
    a.tempo = in.tempo;
    a.beats_per_bar = in.beatsPerBar;
    out.saved_with_melvador_version.clear();

    std::unordered_map<std::string, audio_file_id> file_ids;
    std::unordered_map<std::string, track_id> track_ids;
    std::unordered_map<std::string, section_id> section_ids;

    for (const auto& name : in.soundfileNames) {
        const auto id = util::random_uuid<v3::audio_file_tag>(a.generator);
        a.audio_files = a.audio_files.set(id, name);
        a.audio_file_order = a.audio_file_order.push_back(id);
        // A name listed twice gets two ids and two places in the order, but the later id replaces
        // the earlier one here, so regions naming the file get the later.
        file_ids[name] = id;
    }

    for (const auto& t : in.tracks) {
        const auto id = id_from_text<v3::track_tag>(t.id, a.generator);
        v3::track n;
        n.id = id;
        n.name = t.name;
        n.gain = t.gain;
        n.panning = t.panning;
        n.audio_outputs = t.audioOutputs;
        a.tracks = a.tracks.insert(std::move(n));
        a.track_order = a.track_order.push_back(id);
        track_ids[t.id] = id;
    }

    for (const auto& s : in.sections) {
        const auto id = id_from_text<v2::section_tag>(s.id, a.generator);
        v3::section n;
        n.id = id;
        n.name = s.name;
        n.start_probability = s.probability;
        if (s.barCountProbabilities.empty()) {
            throw std::out_of_range("out of range");
        }
        // Only the first bar count sets the length: 4 beats per bar, a count of 2 and a tempo of
        // 120 give 4 * 2 / 120 * 60 = 4 seconds.
        const double count = s.barCountProbabilities[0].count;
        n.duration = seconds_t{static_cast<double>(in.beatsPerBar) * count /
                               static_cast<double>(in.tempo) * 60.0};
        // Ending is stored as a transition to the default-constructed id; an ending probability of
        // zero leaves no entry.
        if (s.endingProbability.probability > 0.0f) {
            n.section_probabilities =
                n.section_probabilities.set(section_id{}, s.endingProbability.probability);
        }
        a.sections = a.sections.insert(std::move(n));
        a.section_order = a.section_order.push_back(id);
        section_ids[s.id] = id;
    }

    // A second pass, since a section may name one that comes later in the list. The first pass
    // entered every section, so neither at() nor find() can miss here.
    for (const auto& s : in.sections) {
        const section_id id = section_ids.at(s.id);
        v3::section n = *a.sections.find(id);
        for (const auto& p : s.sectionProbabilities) {
            const auto* to = lookup(section_ids, p.id);
            if (to == nullptr) {
                util::logger()->warn("probability for unexisting section: {}", p.id);
                continue;
            }
            n.section_probabilities = n.section_probabilities.set(*to, p.probability);
        }
        a.sections = a.sections.insert(std::move(n));
    }

    // Regions by section, then by track, in the order they are met.
    std::unordered_map<section_id, std::unordered_map<track_id, std::vector<v3::region>, util::uuid_hash>,
                       util::uuid_hash>
        lanes;
    for (const auto& r : in.regions) {
        const auto* track = lookup(track_ids, r.trackId);
        const auto* section = lookup(section_ids, r.sectionId);
        if (track == nullptr || section == nullptr) {
            util::logger()->warn("region for unexisting section or track (section: {}, track: {})",
                                 r.sectionId, r.trackId);
            continue;
        }
        v3::region n;
        n.id = r.id;
        // A region whose file is not listed is kept, with audio_id left at its default; only an
        // unknown track or section drops a region.
        if (const auto* file = lookup(file_ids, r.soundfileName)) {
            n.audio_id = *file;
        } else {
            util::logger()->warn("unlisted audio file: {}", r.soundfileName);
        }
        n.probability = r.probability;
        // Group 0 stands for no group, and the step to version 7 reads it that way.
        n.group = r.hasGroup ? r.groupNum : 0;
        n.start_time = seconds_t{r.startTimeMs / 1000.0};
        n.duration = seconds_t{r.durationMs / 1000.0};
        n.buffer_start = seconds_t{r.bufferStartTimeMs / 1000.0};
        n.fade_in_duration = seconds_t{r.fadeInDurationMs / 1000.0};
        n.fade_out_duration = seconds_t{r.fadeOutDurationMs / 1000.0};
        lanes[*section][*track].push_back(std::move(n));
    }
    for (auto& [section, by_track] : lanes) {
        v3::section n = *a.sections.find(section);
        for (auto& [track, regions] : by_track) {
            // The region table has no order of its own: equal starts are
            // ordered by id, so every build lays a lane out the same way.
            std::stable_sort(regions.begin(), regions.end(), [](const auto& x, const auto& y) {
                if (x.start_time != y.start_time) {
                    return x.start_time < y.start_time;
                }
                return std::pair{x.id.w0, x.id.w1} < std::pair{y.id.w0, y.id.w1};
            });
            n.regions = n.regions.set(
                track, persist::flex_vector<v3::region>(regions.begin(), regions.end()));
        }
        a.sections = a.sections.insert(std::move(n));
    }

    const auto& e = doc.editor;
    auto& ed = out.editor;
    // Same seed, separate engine: this one starts at the beginning of the sequence, while the
    // arrangement's has already moved on with its draws.
    ed.timeline.generator = util::random_engine(seed);
    const auto* current = lookup(section_ids, e.currentSectionId);
    ed.timeline.ids = {current != nullptr ? *current : section_id{}};
    ed.view.grid_division = e.gridDivision;
    ed.view.offset_x = e.scroll.x;
    ed.view.offset_y = e.scroll.y;
    // A viewport 1000 wide showing 20000 ms gives 50 per second. Zero over zero is NaN, which
    // std::max would hand back as its first argument, hence the separate test before the lower
    // bound of 0.5.
    const double pixels_per_s = static_cast<double>(e.viewportWidth) / e.widthMs * 1000.0;
    ed.view.pixels_per_s = std::isnan(pixels_per_s) ? 0.5 : std::max(pixels_per_s, 0.5);
    ed.view.track_height_em = static_cast<double>(e.trackHeight) * 0.0625;
    ed.player.start_time = seconds_t{e.loopIsEnabled ? e.loopStartTimeS : 0.0};
    ed.player.loop_start_time = seconds_t{e.loopStartTimeS};
    // A stored length of zero becomes a 4 second loop, whether or not looping is enabled.
    ed.player.loop_duration = seconds_t{e.loopDurationS == 0.0 ? 4.0 : e.loopDurationS};
    ed.player.loop_enabled = e.loopIsEnabled;
    ed.player.dynamic = e.playbackMode == "dynamic";
    return out;
}

} // namespace osr::format
