#pragma once

// Plays one arrangement with a store of its own for the values that change
// while it plays (the timeline and the audio cache); everything else is fixed
// for the player's life. The offline renderer builds one per version. Its
// store runs actions on the thread that dispatches them: build, call and
// destroy it on the engine's user thread, before the engine goes.

#include <variant>

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/store/store.hpp"
#include "osr/util/random.hpp"

namespace osr::playback {

using standalone_player_action =
    std::variant<model::timeline_state_action, model::audio_cache_action,
                 model::edit_regions_action>;

struct standalone_player_state
{
    model::timeline_state timeline;
    model::audio_cache cache;
    bool operator==(const standalone_player_state&) const = default;
};

class standalone_arrangement_player
    : public osr::store::store<standalone_player_action, standalone_player_state>,
      public arrangement_player
{
public:
    using store_type = osr::store::store<standalone_player_action, standalone_player_state>;

    // meter_tracks false skips the track meters, for a player whose
    // track_meters nothing reads.
    standalone_arrangement_player(audio::engine& engine, model::arrangement a,
                                  model::playback_params params,
                                  persist::flex_vector<util::uuid_for<model::section>> sections,
                                  model::audio_cache cache, const util::random_engine& random,
                                  bool meter_tracks = true);

    using store_type::dispatch;
    using store_type::get;
};

} // namespace osr::playback
