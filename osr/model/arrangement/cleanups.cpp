/*
 * Restores agreement between the parts of an arrangement after something was removed or found
 * twice: probabilities naming absent sections, lanes of absent tracks, and audio files sharing a
 * path. The functions take persistent containers and return new ones, so they can walk the
 * original while building the result. An entry is written back only when something in it changed,
 * which lets untouched entries go on sharing their storage.
 */
#include "osr/model/arrangement/cleanups.hpp"
#include "osr/util/log.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace osr::model {

namespace {

// Removes the probabilities for which `drop(section id)` holds; returns the
// form unchanged (sharing its maps) when nothing matched.
template <class Drop>
persist::table<form> remove_probabilities(const persist::table<form>& forms, Drop drop)
{
    // Changes go into this copy while the loop walks forms; insert and erase return new
    // containers, so the iteration is not disturbed.
    auto result = forms;
    for (const auto& f : forms) {
        auto starts = f.start_probabilities;
        bool changed = false;
        for (const auto& [id, p] : f.start_probabilities) {
            if (drop(id)) {
                starts = starts.erase(id);
                changed = true;
            }
        }
        auto transitions = f.transition_probabilities;
        for (const auto& [key, p] : f.transition_probabilities) {
            // Either end is enough. When A is dropped, the keys (A, B), (B, A) and (A, A) go and
            // (B, C) stays.
            if (drop(key.first) || drop(key.second)) {
                transitions = transitions.erase(key);
                changed = true;
            }
        }
        if (changed) {
            auto g = f;
            g.start_probabilities = std::move(starts);
            g.transition_probabilities = std::move(transitions);
            // The copy keeps the identifier of f, so inserting it replaces that form instead of
            // adding a second one.
            result = result.insert(std::move(g));
        }
    }
    return result;
}

} // namespace

// Compares with id alone and makes no exception for nil, so a nil id would strip the end-of-form
// transitions. Callers should pass the identifier of a real section.
persist::table<form> cleanup_section_probabilities(const persist::table<form>& forms,
                                                   const uuid_for<section>& id)
{
    return remove_probabilities(forms, [&](const uuid_for<section>& s) { return s == id; });
}

persist::table<form> cleanup_section_probabilities(const persist::table<section>& sections,
                                                   const persist::table<form>& forms)
{
    return remove_probabilities(
        forms, [&](const uuid_for<section>& s) { return !s.is_nil() && sections.count(s) == 0; });
}

persist::flex_vector<uuid_for<section>>
cleanup_section_ids(const persist::table<section>& sections,
                    const persist::flex_vector<uuid_for<section>>& ids)
{
    // Returns the list itself when nothing is missing, which avoids a rebuild and keeps its
    // storage shared. An empty list takes this path too, as all_of holds for an empty range.
    if (std::all_of(ids.begin(), ids.end(),
                    [&](const uuid_for<section>& id) { return sections.count(id) != 0; })) {
        return ids;
    }
    auto result = persist::flex_vector<uuid_for<section>>{}.transient();
    for (const auto& id : ids) {
        if (sections.count(id) != 0) {
            result.push_back(id);
        }
    }
    return std::move(result).persistent();
}

// A lane is an entry of a section's regions map keyed by track, so removing the key removes that
// track's regions in the section. Sections themselves are kept even when no lane remains.
persist::table<section> cleanup_lanes(const persist::table<track>& tracks,
                                      const persist::table<section>& sections)
{
    auto result = sections;
    for (const auto& s : sections) {
        auto regions = s.regions;
        bool changed = false;
        for (const auto& [track_id, lane] : s.regions) {
            if (tracks.count(track_id) == 0) {
                regions = regions.erase(track_id);
                changed = true;
            }
        }
        if (changed) {
            auto t = s;
            t.regions = std::move(regions);
            result = result.insert(std::move(t));
        }
    }
    return result;
}

// Works in three steps: group the identifiers by path, point regions at the kept identifier, then
// drop the others from the file map and the order list.
arrangement cleanup_duplicate_files(arrangement a)
{
    using audio_id = uuid_for<audio_file_tag>;

    // Paths are compared as exact text, so "a.wav" and "./a.wav" count as two files. The ordered
    // map also makes the warnings come out in path order.
    std::map<std::string, std::vector<audio_id>> by_path;
    for (const auto& [id, path] : a.audio_files) {
        by_path[path].push_back(id);
    }

    std::unordered_map<audio_id, audio_id, util::uuid_hash> replaced;
    for (auto& [path, ids] : by_path) {
        if (ids.size() < 2) {
            continue;
        }
        // Sorting makes the choice independent of the iteration order of audio_files. For
        // identifiers ranked 7, 3 and 5 the kept one is 3, and both 5 and 7 are mapped to it.
        std::sort(ids.begin(), ids.end());
        for (auto it = ids.begin() + 1; it != ids.end(); ++it) {
            // A kept identifier is not itself a key here, so a single lookup gives the final
            // answer and no chain has to be followed.
            replaced.emplace(*it, ids.front());
            util::logger()->warn("replacing duplicate audio file {} by {}",
                                 util::uuid_to_string(*it), util::uuid_to_string(ids.front()));
        }
    }
    if (replaced.empty()) {
        return a;
    }

    auto sections = a.sections;
    for (const auto& s : a.sections) {
        auto regions = s.regions;
        bool section_changed = false;
        for (const auto& [track_id, lane] : s.regions) {
            auto new_lane = lane.transient();
            bool lane_changed = false;
            for (std::size_t k = 0; k < lane.size(); ++k) {
                const auto found = replaced.find(lane[k].audio_id);
                if (found != replaced.end()) {
                    auto r = lane[k];
                    r.audio_id = found->second;
                    // Replaces in place, so the size stays equal to that of the original lane and
                    // k remains valid for both.
                    new_lane.set(k, std::move(r));
                    lane_changed = true;
                }
            }
            if (lane_changed) {
                regions = regions.set(track_id, std::move(new_lane).persistent());
                section_changed = true;
            }
        }
        if (section_changed) {
            auto t = s;
            t.regions = std::move(regions);
            sections = sections.insert(std::move(t));
        }
    }
    a.sections = std::move(sections);

    for (const auto& [old_id, kept] : replaced) {
        a.audio_files = a.audio_files.erase(old_id);
    }
    // Rebuilt with the same test that emptied the map, so both forget the same identifiers and the
    // remaining order is unchanged.
    auto order = persist::flex_vector<audio_id>{}.transient();
    for (const auto& id : a.audio_file_order) {
        if (replaced.count(id) == 0) {
            order.push_back(id);
        }
    }
    a.audio_file_order = std::move(order).persistent();
    return a;
}

} // namespace osr::model
