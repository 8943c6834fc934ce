/*
 * Builds the one-line texts that name region edits for the undo history. The entry point visits
 * the action's variant and either returns a fixed text or fills one in from the action's numbers.
 * Inserts share one sentence pattern and read file and track names from the arrangement, while
 * recordings gather their track names from the takes. Nothing here changes the arrangement.
 */
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/region_edit_actions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <filesystem>
#include <vector>

namespace osr::model {

namespace {

using detail::overloaded;

// Keeps just the last path component, so "/takes/kick.wav" reads "kick.wav".
std::string file_name(const audio_file_path& path)
{
    return std::filesystem::path(path).filename().string();
}

// Names the track an insert goes to. A negative index, or one at or past the end of the track
// order, has no track to name and reads "new track".
std::string track_text(const arrangement& a, std::int64_t index)
{
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one.
    if (index >= 0 && static_cast<std::uint64_t>(index) < a.track_order.size()) {
        return a.tracks[a.track_order[static_cast<std::size_t>(index)]].name;
    }
    return "new track";
}

// `kind` and the text for the other files bring their own trailing space, so leaving either empty
// does not double a space. With kind "row ", first "a.wav", three files, a track named Drums and
// 1.5 s this gives "Insert audio row a.wav and 2 others in Drums at 1.50s".
std::string insert_label(const char* kind, const std::string& first, std::size_t count,
                         const arrangement& a, std::int64_t track_index, seconds time)
{
    const std::string others = count > 1 ? fmt::format("and {} others ", count - 1) : "";
    return fmt::format("Insert audio {}{} {}in {} at {:.2f}s", kind, first, others,
                       track_text(a, track_index), time.count());
}

template <class Action>
std::string insert_by_id(const char* kind, const Action& act, const arrangement& a)
{
    // An empty list has no first file, so it gets its own text before element 0 is read.
    if (act.audio_ids.empty()) {
        return "Attempt to insert no audio";
    }
    return insert_label(kind, file_name(a.audio_files.at(act.audio_ids[0])), act.audio_ids.size(),
                        a, act.track_index, act.time);
}

// The file name comes straight from the action here; the arrangement serves just to name the
// track.
template <class Action>
std::string insert_by_path(const char* kind, const Action& act, const arrangement& a)
{
    if (act.paths.empty()) {
        return "Attempt to insert no audio";
    }
    return insert_label(kind, file_name(act.paths[0]), act.paths.size(), a, act.track_index,
                        act.time);
}

std::string recording_label(const add_recorded_regions_action& act, const arrangement& a)
{
    // A set, because several takes can name the same track and it should be listed once.
    track_id_set tracks;
    double time = 0.0;
    for (const auto& rec : act.recordings) {
        for (const auto& take : rec.regions) {
            for (const auto& t : take.tracks) {
                tracks = tracks.insert(t);
            }
        }
        // Each recording with takes overwrites the time, so the label shows where the last take of
        // the last such recording starts.
        if (!rec.regions.empty()) {
            time = rec.regions.back().start_time;
        }
    }
    if (tracks.empty()) {
        return "Attempting to insert a recording into no tracks";
    }
    std::vector<std::string> names;
    // Walking the track order rather than the set lists the names as the tracks are ordered in the
    // arrangement. A recorded track that is not in that order is not named.
    for (const auto& id : a.track_order) {
        if (tracks.count(id) != 0) {
            names.push_back(a.tracks[id].name);
        }
    }
    return fmt::format("Insert recorded audio in {} at {:.2f}s", fmt::join(names, ", "), time);
}

// The distance is unsigned: a drag from 2.0 s to 1.5 s reads "by 0.50s", just like one from 1.5 s
// to 2.0 s.
std::string by_distance(const char* what, seconds from, seconds to)
{
    return fmt::format("Drag region {} by {:.2f}s", what, std::abs((to - from).count()));
}

} // namespace

// The visitor needs a handler for every alternative, so a new action type does not compile until
// it has a label. All handlers must return the same type, which is why those with a plain literal
// spell out std::string.
std::string describe(const edit_regions_action& action, const arrangement& a)
{
    return std::visit(
        overloaded{
            [](const add_track_after_selection_action&) -> std::string { return "Add new track"; },
            [&](const add_regions_action& act) { return insert_by_id("", act, a); },
            [&](const add_regions_row_action& act) { return insert_by_id("row ", act, a); },
            [&](const add_regions_audio_action& act) { return insert_by_path("", act, a); },
            [&](const add_regions_audio_row_action& act) { return insert_by_path("row ", act, a); },
            [&](const add_recorded_regions_action& act) { return recording_label(act, a); },
            [](const change_region_group_for_selection_action& act) {
                return fmt::format("Change region group for selection to {}", act.group);
            },
            [](const drag_region_probability_action& act) {
                return fmt::format("Drag region probability by {:.2f}s", std::abs(act.probability));
            },
            [](const drag_region_gain_action& act) {
                // Turns the linear gain into decibels: 1.0 reads 0.00 dB and 2.0 reads 6.02 dB.
                return fmt::format("Drag region gain by {:.2f} dB",
                                   20.0 * std::log10(static_cast<double>(act.gain)));
            },
            [](const drag_region_fade_in_action& act) {
                return by_distance("fade in", act.from_time, act.to_time);
            },
            [](const drag_region_fade_out_action& act) {
                return by_distance("fade out", act.from_time, act.to_time);
            },
            [](const drag_region_start_action& act) {
                return by_distance("start", act.from_time, act.to_time);
            },
            [](const drag_region_end_action& act) {
                return by_distance("end", act.from_time, act.to_time);
            },
            [](const split_regions_by_onsets&) -> std::string {
                return "Split selected regions by onsets";
            },
            [](const toggle_region_mute_selection_action&) -> std::string {
                return "Toggle mute for regions in selection";
            },
            [](const trim_region_start_to_selection&) -> std::string {
                return "Trim region start to selection";
            },
            [](const trim_region_end_to_selection&) -> std::string {
                return "Trim region end to selection";
            },
            [](const trim_region_to_selection&) -> std::string {
                return "Trim region to selection";
            },
            [](const group_selection_action&) -> std::string { return "Group selection"; },
            [](const regroup_selection_action&) -> std::string { return "Regroup selection"; },
        },
        action.value);
}

} // namespace osr::model
