/*
 * Turns the editor's state into running playback. Derived readers work out which regions each
 * timeline item plays and which tracks are heard; the processors are built on those readers and
 * follow them without further calls. Only the set of tracks needs active work: a watch compares
 * each new track table with the last one handled and adds or drops processors to match. The
 * transport methods drive the playhead, the timeline's re-choosing and the recorder, and prev()
 * and next() compute jump targets from the timeline items.
 */
#include "osr/playback/arrangement_player.hpp"

#include <cmath>

#include "osr/persist/algorithm.hpp"
#include "osr/playback/frame_math.hpp"
#include "osr/store/lenses.hpp"

namespace osr::playback {

// Gathers what apply_certainty needs to force the selected regions into the choices. Without
// certainty, or with a selection that isn't of regions, the result is nullopt and the choices pass
// through unchanged. Example: item 2 has regions a and b in group 5 and c in group 0. Picking a
// gives groups {2: {a: 5, b: 5}} and selected_groups {(2, 5)}.
std::optional<certainty_cache> make_certainty_cache(const model::timeline_items& items,
                                                    model::selection selection, bool certainty)
{
    auto* regions = std::get_if<model::region_selection>(&selection);
    if (!certainty || !regions)
        return std::nullopt;
    certainty_cache cache;
    // selection is a by-value parameter, so moving the picks out of it leaves the caller's value
    // alone.
    cache.picks = std::move(regions->regions);
    for (const auto& pick : cache.picks) {
        const auto i = pick.item_index;
        // A pick beyond the items adds no group but stays in picks; apply_certainty checks the
        // index again against its own list.
        if (i >= items.size())
            continue;
        // Group 0 means no group: such regions are left out of the maps, and a pick whose region
        // isn't found keeps this 0 and selects no group.
        int g = 0;
        if (const auto* entry = cache.groups.find(i)) {
            if (const int* v = entry->find(pick.region_id))
                g = *v;
        } else {
            // Built once per item, at its first pick. It is stored even when empty, so later picks
            // in the same item find the entry and don't scan the lanes again.
            persist::map<util::uuid_for<model::region>, int> entry_map;
            for (const auto& [track, lane] : items[i].regions)
                for (const auto& r : lane)
                    if (r.group.value != 0)
                        entry_map = entry_map.set(r.id, r.group.value);
            // Looked up before the map is moved into the cache below.
            if (const int* v = entry_map.find(pick.region_id))
                g = *v;
            cache.groups = cache.groups.set(i, std::move(entry_map));
        }
        // Keyed by item and group together, so group 5 of item 2 has no effect on group 5 of item
        // 3.
        if (g != 0)
            cache.selected_groups = cache.selected_groups.insert({i, g});
    }
    return cache;
}

// Replaces chosen regions with the picked ones in two passes. With a and b in group 5 of item 2, a
// picked and b chosen, the first pass removes b because (2, 5) is selected, and the second inserts
// a. The order matters: a picked region belongs to a selected group itself, so inserting first
// would let the removal take it out again. Several picks in one group all end up in the choice.
model::timeline_choices apply_certainty(model::timeline_choices choices,
                                        const std::optional<certainty_cache>& cache)
{
    if (!cache)
        return choices;
    for (const auto& [i, group_of] : cache->groups) {
        if (i >= choices.size())
            continue;
        // Erasures go to this copy while the loop walks the set still held in choices.
        auto set = choices[i].regions;
        bool removed = false;
        for (const auto& id : choices[i].regions) {
            const int* g = group_of.find(id);
            if (g && cache->selected_groups.count({i, *g})) {
                set = set.erase(id);
                removed = true;
            }
        }
        // An item that lost nothing keeps its choice without an update.
        if (removed)
            choices = choices.update(i, [&](model::timeline_choice c) {
                c.regions = set;
                return c;
            });
    }
    for (const auto& pick : cache->picks) {
        if (pick.item_index >= choices.size())
            continue;
        choices = choices.update(pick.item_index, [&](model::timeline_choice c) {
            c.regions = c.regions.insert(pick.region_id);
            return c;
        });
    }
    return choices;
}

// Members are initialised in the order the class declares them, which the chain of readers relies
// on: certainty_reader comes before the two choice readers, and those before the timeline that
// takes them. The parameter arrangement_r has its own name so that arrangement in the later
// initialisers means the member, not the moved-from argument.
arrangement_player::arrangement_player(
    audio::engine& engine, context_type ctx, store::reader<model::timeline_state> timeline_state,
    store::reader<model::arrangement> arrangement_r, store::reader<model::playback_params> params,
    store::reader<model::audio_cache> cache, store::reader<model::selection> selection,
    store::reader<std::string> document_path, store::reader<model::recording_settings> rec_settings,
    bool meter_tracks)
    : engine_{engine}, meter_tracks_{meter_tracks}, context{ctx},
      arrangement{std::move(arrangement_r)}, playback_params{params},
      tracks{arrangement[&model::arrangement::tracks]}, audio_cache{std::move(cache)},
      recording_settings{rec_settings}, mute{playback_params[&model::playback_params::mute]},
      solo{playback_params[&model::playback_params::solo]},
      premute{playback_params[&model::playback_params::premute]}, selected_tracks{selection.map(
                                                                      model::track_selection)},
      certainty_reader{store::with(timeline_state[&model::timeline_state::items], selection,
                                   playback_params[&model::playback_params::certainty])
                           .map(make_certainty_cache)},
      curr_choices{store::with(timeline_state[&model::timeline_state::curr], certainty_reader)
                       .map(apply_certainty)},
      next_choices{store::with(timeline_state[&model::timeline_state::next], certainty_reader)
                       .map(apply_certainty)},
      playhead{engine, params}, timeline{engine,         playhead,     context,
                                         timeline_state, curr_choices, next_choices},
      master{engine, arrangement[&model::arrangement::master_gain],
             arrangement[&model::arrangement::master_panning]},
      master_chain{arrangement[&model::arrangement::master_chain]},
      eq{engine, master_chain[&model::device::chain::equaliser]},
      limiter{engine, master_chain[&model::device::chain::limiter]},
      recorder{engine,      playhead, ctx, arrangement, selected_tracks, std::move(document_path),
               rec_settings},
      playing{playhead.status.map([](play_status s) { return s == play_status::playing; })},
      paused{playhead.status.map([](play_status s) { return s == play_status::paused; })},
      recording{recorder.recording}
{
    // Done in the body because add_track_processors uses recording, which is declared near the end
    // of the class. last_tracks_ is still empty here, so every track already in the arrangement
    // counts as added.
    sync_track_processors(tracks.get());
    tracks_watch_ =
        tracks.watch([this](const persist::table<model::track>& t) { sync_track_processors(t); });
}

arrangement_player::~arrangement_player() = default;

void arrangement_player::sync_track_processors(const persist::table<model::track>& next_tracks)
{
    if (next_tracks == last_tracks_) {
        last_tracks_ = next_tracks;
        return;
    }
    auto added = [this](const model::track& t) { add_track_processors(t); };
    auto removed = [this](const model::track& t) {
        track_processors.erase(t.id);
        track_monitoring_processors.erase(t.id);
    };
    // A changed track needs nothing here: its processors follow their own
    // track readers.
    persist::diff(last_tracks_, next_tracks, added, removed,
                  [](const model::track&, const model::track&) {});
    // Set only after the diff has finished. If adding a track throws, the old table stays, and the
    // next run reports the same additions again; the lookups in add_track_processors then skip
    // what already exists.
    last_tracks_ = next_tracks;
}

void arrangement_player::add_track_processors(const model::track& t)
{
    const auto id = t.id;
    auto track_reader = tracks.zoom(store::lenses::at_or(id));
    // Heard unless muted, left out by a solo, or selected while recording runs. With solo {A, B}
    // and mute {B}, only A is heard: mute wins over solo, and an empty solo set excludes nobody.
    auto audible =
        store::with(recording, selected_tracks, mute, solo)
            .map([id](bool rec, const track_set& sel, const track_set& m, const track_set& so) {
                return !(rec && sel.count(id)) && !m.count(id) && (so.empty() || so.count(id));
            });
    auto premuted = premute.map([id](const track_set& p) { return p.count(id) > 0; });
    // Keeps a meter state that already exists for this id.
    auto entry = track_meters.try_emplace(id, std::pair<float, bool>{0.0f, false}).first;
    // The track's two processors share one meter, which only one of them
    // writes; a processor that an interrupted run left behind brings its own.
    std::shared_ptr<track_meter> meter;
    if (auto it = track_processors.find(id); it != track_processors.end())
        meter = it->second.meter();
    else if (auto m = track_monitoring_processors.find(id); m != track_monitoring_processors.end())
        meter = m->second.meter();
    else
        meter = std::make_shared<track_meter>(store::writer<std::pair<float, bool>>(entry->second));
    if (!track_processors.count(id))
        track_processors.try_emplace(id, engine_, timeline, track_reader, audio_cache, audible,
                                     premuted, meter, meter_tracks_);
    // Needs recording and selection together, exactly the case audible rules out, so for the same
    // inputs a track is never both audible and monitored.
    auto monitored = store::with(recording_settings, recording, selected_tracks, mute, solo)
                         .map([id](const model::recording_settings& rs, bool rec,
                                   const track_set& sel, const track_set& m, const track_set& so) {
                             return rs.input_monitoring_enabled && rec && sel.count(id) &&
                                    !m.count(id) && (so.empty() || so.count(id));
                         });
    if (!track_monitoring_processors.count(id))
        track_monitoring_processors.try_emplace(id, engine_, tracks.zoom(store::lenses::at_or(id)),
                                                monitored, meter);
}

// Starts from the start time, or resumes when paused; a paused playhead ignores rechoose. New
// choices are requested when rechoose is set or the parameters are dynamic, and playback starts
// without waiting for them.
void arrangement_player::play(bool rechoose)
{
    context.dispatch(model::timeline_state_action{model::new_timeline_gesture_action{}});
    if (playhead.status.get() == play_status::paused) {
        playhead.resume();
        return;
    }
    // The extension the first block would ask for, asked before it: its
    // answer reaches that block instead of the one after it.
    timeline.expand_ahead(sanitize(playback_params.get()).start_time);
    if (!rechoose && !playback_params.get().dynamic) {
        playhead.play();
        return;
    }
    // A count rather than a flag, since calls can overlap: after two quick plays it is 2 and
    // returns to 0 only once both have been answered.
    pending_rechoices.update([](int n) { return n + 1; });
    auto f = timeline.rechoose();
    // Runs on the store's loop, maybe after the player has gone.
    auto done = [this, alive = std::weak_ptr<const bool>{alive_}] {
        if (!alive.expired())
            pending_rechoices.update([](int n) { return n - 1; });
    };
    // Without a valid future there is nothing to attach to, so the count is taken back at once.
    if (f.valid())
        f.then(done);
    else
        done();
    playhead.play();
}

void arrangement_player::resume()
{
    playhead.resume();
}
void arrangement_player::pause()
{
    playhead.pause();
}

void arrangement_player::stop()
{
    // The published flag lags until the next commit: a record() just made
    // must be stopped too.
    if (recording.get() || recorder.requested())
        recorder.stop_recording();
    playhead.stop();
}

double arrangement_player::sample_rate() const
{
    return static_cast<double>(engine_.current_settings().sample_rate);
}

// Gives the start of the last item that has ended by the playhead, or 0 if none has. With items
// 0–4, 4–8 and 8–12 and the playhead at 9, the first two have ended and the result is 4, the start
// of the item before the current one. Stopping at the first unfinished item relies on the items
// being in time order.
std::chrono::duration<double> arrangement_player::prev() const
{
    const double p = playhead.position.get().count();
    const auto& items = timeline.timeline_state.get().items;
    const frame_order order{sample_rate()};
    double r = 0.0;
    for (const auto& it : items) {
        // A position that is not a number lies in no item.
        if (!(p == p) || order.before(p, it.end.count()))
            break;
        r = it.start.count();
    }
    return std::chrono::duration<double>{r};
}

// Gives the start of the first item that begins after the playhead. With items 0–4, 4–8 and 8–12,
// position 5 gives 8, while position 9 finds no later start and gives 12, the end of the last
// item.
std::chrono::duration<double> arrangement_player::next() const
{
    const double p = playhead.position.get().count();
    const auto& items = timeline.timeline_state.get().items;
    if (items.empty())
        return std::chrono::duration<double>{0.0};
    const frame_order order{sample_rate()};
    for (const auto& it : items)
        if (order.before(p, it.start.count()))
            return it.start;
    return items[items.size() - 1].end;
}

void arrangement_player::record(bool start_playback)
{
    // A paused player isn't playing either, so play() is called and takes its resume path.
    if (start_playback && !playing.get())
        play(false);
    recorder.record();
}

void arrangement_player::stop_recording()
{
    recorder.stop_recording();
}

} // namespace osr::playback
