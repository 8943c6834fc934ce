/*
 * Applies one region edit to an arrangement and its editor and returns both. The two are moved
 * into a visitor whose handlers either do the edit themselves or hand both on to a function for
 * that action. Inserts by path first turn the paths into audio ids and then share their code with
 * the inserts by id: find the timeline item for a time, get a track, clear the beats there and put
 * the region in. Inserted files become the selection, while recorded takes leave it as it was.
 * Handlers move the state out, so a visitor serves a single action.
 */
#include "osr/audio/audio_file.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/picks.hpp"
#include "osr/model/editor/region_drags.hpp"
#include "osr/model/editor/region_edits.hpp"
#include "osr/model/editor/region_moves.hpp"
#include "osr/model/editor/region_mute.hpp"
#include "osr/model/editor/region_properties.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/editor/time_edits.hpp"
#include "osr/util/uuid.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace osr::model {

namespace {

using result = std::pair<arrangement, editor>;

// The item that holds `t`: the first ending after it.
std::optional<std::size_t> item_for(const timeline_items& items, seconds t)
{
    // The search relies on the items being ordered by end time. An item does not hold its own end:
    // with items ending at 4 s and 8 s, a time of 4 s falls in the second and a time of 8 s in
    // none.
    const auto it = std::partition_point(items.begin(), items.end(),
                                         [t](const timeline_item& i) { return i.end <= t; });
    if (it == items.end()) {
        return std::nullopt;
    }
    return item_index(it);
}

// Seconds of decoded audio; none while the file is not decoded.
std::optional<double> decoded_length(const audio_cache& cache, uuid_for<audio_file_tag> id)
{
    const auto* audio = find_audio(cache, id);
    // The rate is checked as well as the pointer because it is the divisor below; 96000 frames at
    // 48000 per second give 2.0 s.
    if (audio == nullptr || audio->sample_rate() <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(audio->frames().value) / static_cast<double>(audio->sample_rate());
}

// Puts new regions into the caller's arrangement and gathers a pick for each. It holds references,
// so the arrangement and the items must outlive it, and a caller that reassigns its arrangement
// between inserts is still followed.
struct region_inserter
{
    arrangement& a;
    const timeline_items& items;
    pick_table picks{};

    // A new region of `audio_id` starting at `t` in item `i` on the track at
    // `track_index`, its beat range cleared first. Returns it unless the
    // item's section is missing.
    std::optional<region> insert(std::size_t i, std::int64_t track_index,
                                 const uuid_for<track>& track_id, uuid_for<audio_file_tag> audio_id,
                                 seconds t, double duration, double buffer_start)
    {
        const auto& item = items[i];
        // Checked before anything is changed, so a failed insert leaves neither a cleared range
        // nor a pick behind.
        if (a.sections.find(item.section_id) == nullptr) {
            return std::nullopt;
        }
        const double bpm = item.bpm;
        region r;
        r.id = util::random_uuid<region>(a.generator);
        r.audio_id = audio_id;
        // The start is in beats from the item's start while the duration stays in seconds. At 120
        // bpm, a time of 6 s in an item starting at 4 s gives beat 4, and a duration of 1.5 s adds
        // 3 beats, so the range cleared below is beats 4 to 7.
        r.start_time = (t - item.start).count() * bpm / 60.0;
        r.duration_raw = duration;
        r.buffer_start = buffer_start;
        std::size_t at = 0;
        // The new lane is written back through its section. clear_time also yields the lane
        // position for the new region, kept in `at` outside the lambdas because the pick needs it
        // too.
        a.sections = a.sections.update(item.section_id, [&](section s) {
            s.regions = s.regions.update(track_id, [&](lane l) {
                std::tie(l, at) =
                    clear_time(a.generator, bpm, std::move(l), audio::beats_t{r.start_time},
                               audio::beats_t{r.start_time + r.duration_raw * bpm / 60.0});
                return l.insert(at, r);
            });
            return s;
        });
        // The pick repeats the index, ids and beat range of the region just inserted, so the
        // selection can be made without searching the lanes again.
        picks = picks.insert(timeline_pick{
            i, static_cast<std::size_t>(track_index), at, track_id, item.section_id, r.id, audio_id,
            audio::beats_t{r.start_time}, audio::beats_t{r.start_time + duration * bpm / 60.0}});
        return r;
    }
};

// When nothing was inserted the earlier selection stays instead of becoming an empty one.
result select_inserted(arrangement a, editor e, const pick_table& picks)
{
    if (!picks.empty()) {
        e.selection = region_selection{picks};
    }
    return {std::move(a), std::move(e)};
}

// Gives one id per path, in the order of the paths. The arrangement is taken by reference and
// reassigned for each path, so what is registered here stays even if no region can be inserted
// afterwards.
template <class Paths>
persist::array<uuid_for<audio_file_tag>> audio_ids_of(arrangement& a, const Paths& paths)
{
    std::vector<uuid_for<audio_file_tag>> ids;
    for (const auto& path : paths) {
        uuid_for<audio_file_tag> id;
        std::tie(a, id) = get_or_add_audio(std::move(a), path);
        ids.push_back(id);
    }
    return {ids.begin(), ids.end()};
}

// The handlers work on the members `a` and `e` in place and move them into the result. The cache
// is a reference and must outlive the visit.
struct region_edit_updater
{
    arrangement a;
    editor e;
    const audio_cache& cache;
    clipboard_time now;

    const timeline_items& items() const { return e.timeline.items; }
    // Returns the members as they stand now, so handlers that have already edited them end with
    // this call too.
    result unchanged() { return {std::move(a), std::move(e)}; }

    result operator()(const add_track_after_selection_action&)
    {
        const std::size_t n = a.track_order.size();
        // The new track goes to the end unless a selected track can be found. With four tracks and
        // a selection ending at index 1 it gets position 2. A negative index becomes huge in the
        // cast, fails the test and leaves the end position.
        std::size_t position = n;
        if (!track_selection(e.selection).empty()) {
            const auto last = track_selection_range(a.track_order, e.selection).second;
            if (static_cast<std::uint64_t>(last) < n) {
                position = static_cast<std::size_t>(last) + 1;
            }
        }
        a = update(std::move(a), add_track_action{position});
        // Selecting comes after adding, because the position refers to the track order that
        // already holds the new track.
        e.selection =
            update(std::move(e.selection), select_track_action{static_cast<std::int64_t>(position)},
                   a, e.timeline, e.view);
        return unchanged();
    }

    // One file per track from `track_index` on.
    result on_tracks(const persist::array<uuid_for<audio_file_tag>>& ids, std::int64_t track_index,
                     seconds time)
    {
        // All files start at the same time, so one lookup serves them all. It comes before the
        // loop so that a time past the last item adds no tracks.
        const auto i = item_for(items(), time);
        if (!i) {
            return unchanged();
        }
        region_inserter inserter{a, items()};
        // A first index past the end adds one track, not several.
        std::int64_t k = std::min(track_index, static_cast<std::int64_t>(a.track_order.size()));
        for (const auto& id : ids) {
            uuid_for<track> track_id;
            // The track is fetched before the length is known, so a file that is not decoded still
            // takes its place. With three tracks, index 10 and three files, the files go to
            // indices 3, 4 and 5 whether or not each gets a region.
            std::tie(a, track_id) = get_or_add_track(std::move(a), k);
            const auto length = decoded_length(cache, id);
            if (length && !track_id.is_nil()) {
                inserter.insert(*i, k, track_id, id, time, *length, 0.0);
            }
            ++k;
        }
        return select_inserted(std::move(a), std::move(e), inserter.picks);
    }

    // The files one after another on one track.
    result in_row(const persist::array<uuid_for<audio_file_tag>>& ids, std::int64_t track_index,
                  seconds time)
    {
        uuid_for<track> track_id;
        std::tie(a, track_id) = get_or_add_track(std::move(a), track_index);
        region_inserter inserter{a, items()};
        seconds t = time;
        for (const auto& id : ids) {
            // Looked up anew for each file, since the running time can pass into a later item with
            // another section and tempo.
            const auto i = item_for(items(), t);
            const auto length = decoded_length(cache, id);
            if (track_id.is_nil() || !length || !i) {
                continue;
            }
            // Time moves on only after a successful insert, so a skipped file leaves no gap. From
            // 3.0 s, files of 2.0 s, not decoded and 1.5 s give regions at 3.0 s and 5.0 s.
            if (inserter.insert(*i, track_index, track_id, id, t, *length, 0.0)) {
                t += seconds{*length};
            }
        }
        return select_inserted(std::move(a), std::move(e), inserter.picks);
    }

    result operator()(const add_regions_action& act)
    {
        return on_tracks(act.audio_ids, act.track_index, act.time);
    }

    result operator()(const add_regions_row_action& act)
    {
        return in_row(act.audio_ids, act.track_index, act.time);
    }

    result operator()(const add_regions_audio_action& act)
    {
        // The ids must be resolved before the insert starts, because this call reassigns `a`,
        // which the insert then goes on to edit.
        const auto ids = audio_ids_of(a, act.paths);
        return on_tracks(ids, act.track_index, act.time);
    }

    result operator()(const add_regions_audio_row_action& act)
    {
        const auto ids = audio_ids_of(a, act.paths);
        return in_row(ids, act.track_index, act.time);
    }

    result operator()(const add_recorded_regions_action& act)
    {
        for (const auto& recording : act.recordings) {
            // Without takes there is nothing to insert, and back() below needs at least one.
            if (recording.regions.empty()) {
                continue;
            }
            region_inserter inserter{a, items()};
            for (const auto& take : recording.regions) {
                const auto i = item_for(items(), seconds{take.start_time});
                // Takes of at most 0.01 beats are dropped; at 120 bpm that is 0.005 s. The missing
                // item is tested first because the tempo is read through it.
                if (!i || take.duration <= 0.01 * 60.0 / items()[*i].bpm) {
                    continue;
                }
                for (const auto& track_id : take.tracks) {
                    // A recorded track that the arrangement does not have is skipped, not created.
                    // The length comes from the take itself, so the audio need not be decoded yet.
                    const std::int64_t k = find_track(a, track_id);
                    if (k >= 0) {
                        inserter.insert(*i, k, track_id, take.audio_id, seconds{take.start_time},
                                        take.duration, take.buffer_start);
                    }
                }
            }
            // The recording's path is registered under the audio id of its last take, even if none
            // of its takes could be inserted.
            a = update(std::move(a), add_recorded_audio_action{recording.regions.back().audio_id,
                                                               recording.path});
        }
        return unchanged();
    }

    result operator()(const change_region_group_for_selection_action& act)
    {
        return change_region_group_for_selection(std::move(a), std::move(e), act);
    }
    result operator()(const drag_region_probability_action& act)
    {
        return drag_region_probability(std::move(a), std::move(e), act);
    }
    result operator()(const drag_region_gain_action& act)
    {
        return drag_region_gain(std::move(a), std::move(e), act);
    }
    result operator()(const drag_region_fade_in_action& act)
    {
        return drag_region_fade_in(std::move(a), std::move(e), act);
    }
    result operator()(const drag_region_fade_out_action& act)
    {
        return drag_region_fade_out(std::move(a), std::move(e), act);
    }
    result operator()(const drag_region_start_action& act)
    {
        return drag_region_start(std::move(a), std::move(e), act);
    }
    result operator()(const drag_region_end_action& act)
    {
        // The cache goes along because the decoded length limits how far the end can move; the
        // start drag does without it.
        return drag_region_end(std::move(a), std::move(e), act, cache);
    }

    result operator()(const split_regions_by_onsets&)
    {
        const auto* sel = std::get_if<region_selection>(&e.selection);
        if (sel == nullptr) {
            return unchanged();
        }
        for (const auto& p : sort_picks_to_delete(to_pick_vector(*sel))) {
            const region& r = a.sections.at(p.section_id).regions.at(p.track_id).at(p.region_index);
            const auto* audio = find_audio(cache, r.audio_id);
            if (audio == nullptr) {
                continue;
            }
            const double rate = audio->sample_rate();
            // There is no onset detector: this raises for decoded audio, and
            // nothing here splits.
            detect_onsets(*audio, audio::frames_t{static_cast<std::int64_t>(r.buffer_start * rate)},
                          audio::frames_t{
                              static_cast<std::int64_t>((r.buffer_start + r.duration_raw) * rate)});
        }
        return unchanged();
    }

    result operator()(const toggle_region_mute_selection_action&)
    {
        return toggle_region_mute(std::move(a), std::move(e));
    }

    result operator()(const trim_region_start_to_selection&)
    {
        return trim_region_start(std::move(a), std::move(e));
    }
    result operator()(const trim_region_end_to_selection&)
    {
        return trim_region_end(std::move(a), std::move(e));
    }
    result operator()(const trim_region_to_selection&)
    {
        return trim_region(std::move(a), std::move(e), cache, now);
    }
    result operator()(const group_selection_action&)
    {
        return group_selection(std::move(a), std::move(e));
    }
    result operator()(const regroup_selection_action&)
    {
        return regroup_selection(std::move(a), std::move(e));
    }
};

} // namespace

std::pair<arrangement, editor> update(arrangement a, editor e, edit_regions_action action,
                                      const audio_cache& cache, clipboard_time now)
{
    // The visitor is a temporary that lasts for this call, which is why it can hold the cache by
    // reference.
    return std::visit(region_edit_updater{std::move(a), std::move(e), cache, now}, action.value);
}

} // namespace osr::model
