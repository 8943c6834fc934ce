#pragma once

// Builds the processor graph of the engine from the model and keeps it in
// step: playhead, timeline, one track and one monitoring processor per track,
// master gain and panning, equaliser, limiter and the recorder; and the
// transport that drives them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "osr/audio/engine.hpp"
#include "osr/dsp/eq.hpp"
#include "osr/dsp/limiter.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/model/editor/region_edit_actions.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/editor/selection_queries.hpp"
#include "osr/model/settings/recording_settings.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"
#include "osr/playback/master_processor.hpp"
#include "osr/playback/playhead.hpp"
#include "osr/playback/recording_processor.hpp"
#include "osr/playback/timeline_processor.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/playback/track_processor.hpp"
#include "osr/store/context.hpp"
#include "osr/store/state.hpp"

namespace osr::playback {

using track_id = util::uuid_for<model::track>;
using track_set = persist::set<track_id>;

struct pair_hash
{
    std::size_t operator()(const std::pair<std::size_t, int>& p) const noexcept
    {
        return static_cast<std::size_t>(
            util::hash_fold(util::hash_fold(0, p.first), static_cast<std::uint64_t>(p.second)));
    }
};

// With certainty on: the groups of the items that hold selected regions.
struct certainty_cache
{
    persist::map<std::size_t, persist::map<util::uuid_for<model::region>, int>> groups;
    persist::set<std::pair<std::size_t, int>, pair_hash> selected_groups;
    model::pick_table picks;
    bool operator==(const certainty_cache&) const = default;
};

std::optional<certainty_cache> make_certainty_cache(const model::timeline_items& items,
                                                    model::selection selection, bool certainty);
model::timeline_choices apply_certainty(model::timeline_choices choices,
                                        const std::optional<certainty_cache>& cache);

// Build, call and destroy a player on the engine's user thread (the one that
// calls engine::commit() or engine::step()), which is also the thread of the
// store its readers follow; destroy it before its engine. A transport call
// reaches the audio thread with the engine's next commit (see engine).
// Destroying it disarms what it asked of the store: an extension or a
// re-choice still on its way then finds it gone and does nothing, so the
// player and then its engine may go at any time, also while the store's loop
// has not yet run their continuations.
class arrangement_player
{
public:
    using context_type =
        store::context<store::actions<model::timeline_state_action, model::audio_cache_action,
                                      model::edit_regions_action>>;
    using meter_state = store::state<std::pair<float, bool>, store::automatic_tag>;

    arrangement_player(audio::engine& engine, context_type context,
                       store::reader<model::timeline_state> timeline_state,
                       store::reader<model::arrangement> arrangement,
                       store::reader<model::playback_params> playback_params,
                       store::reader<model::audio_cache> audio_cache,
                       store::reader<model::selection> selection,
                       store::reader<std::string> document_path,
                       store::reader<model::recording_settings> recording_settings,
                       bool meter_tracks = true);
    arrangement_player(const arrangement_player&) = delete;
    arrangement_player& operator=(const arrangement_player&) = delete;
    // Defined in one unit: the destruction of its many readers and processors
    // would be compiled again in every unit that destroys a player.
    ~arrangement_player();

    // Transport.
    void play(bool rechoose = false);
    void resume();
    void stop();
    void pause();
    std::chrono::duration<double> prev() const;
    std::chrono::duration<double> next() const;
    // The engine's frames a second, 0 before it has a device: what positions
    // and item bounds are compared by, as the audio side compares them.
    double sample_rate() const;
    void record(bool start_playback = false);
    void stop_recording();

    // The arrangement the player follows, for views of what it plays.
    const store::reader<model::arrangement>& arrangement_reader() const { return arrangement; }

    std::size_t track_processor_count() const { return track_processors.size(); }
    std::size_t monitoring_processor_count() const { return track_monitoring_processors.size(); }

private:
    void sync_track_processors(const persist::table<model::track>& tracks);
    void add_track_processors(const model::track& t);

    audio::engine& engine_;
    // False where nothing reads track_meters (a bulk render's own players):
    // the track processors then skip their meters.
    bool meter_tracks_;
    store::context<model::timeline_state_action> context;
    store::reader<model::arrangement> arrangement;
    store::reader<model::playback_params> playback_params;
    persist::table<model::track> last_tracks_;
    store::reader<persist::table<model::track>> tracks;
    store::connection tracks_watch_;
    store::reader<model::audio_cache> audio_cache;
    store::reader<model::recording_settings> recording_settings;
    store::reader<track_set> mute;
    store::reader<track_set> solo;
    store::reader<track_set> premute;
    store::reader<track_set> selected_tracks;
    store::reader<std::optional<certainty_cache>> certainty_reader;
    store::reader<model::timeline_choices> curr_choices;
    store::reader<model::timeline_choices> next_choices;

public:
    std::unordered_map<track_id, meter_state, util::uuid_hash> track_meters;
    playhead_processor playhead;
    timeline_processor timeline;

private:
    std::unordered_map<track_id, track_processor, util::uuid_hash> track_processors;
    std::unordered_map<track_id, track_monitoring_processor, util::uuid_hash>
        track_monitoring_processors;

public:
    master_processor master;

private:
    store::reader<model::device::chain> master_chain;
    dsp::eq::processor eq;
    dsp::limiter::processor limiter;
    recording_processor recorder;

public:
    store::reader<bool> playing;
    store::reader<bool> paused;
    store::reader<bool> recording;
    store::state<int, store::automatic_tag> pending_rechoices{0};

private:
    // Expires first when the player goes: the continuations it attached to
    // the store's futures then do nothing.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace osr::playback
