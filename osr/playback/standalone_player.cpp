/*
 * Wires an arrangement player to a store held in the same object: dispatched timeline actions pass
 * through the reducer, and the player reads the timeline and cache from that store, while its
 * other inputs are constants.
 */
#include "osr/playback/standalone_player.hpp"

#include "osr/store/constant.hpp"

namespace osr::playback {

namespace {

auto make_reducer(model::arrangement a)
{
    // Only the timeline changes; audio-cache and region edits are ignored.
    return [a = std::move(a)](standalone_player_state s, standalone_player_action action) {
        // Null for the other action kinds, which return the state as it came.
        if (auto* t = std::get_if<model::timeline_state_action>(&action))
            s.timeline = model::update(std::move(s.timeline), std::move(*t), a);
        return s;
    };
}

} // namespace

// The store base is built first, so the player base can take its context and readers from it. The
// arrangement is copied at each use because both bases need it.
standalone_arrangement_player::standalone_arrangement_player(
    audio::engine& engine, model::arrangement a, model::playback_params params,
    persist::flex_vector<util::uuid_for<model::section>> sections, model::audio_cache cache,
    const util::random_engine& random, bool meter_tracks)
    : store_type{standalone_player_state{model::initial_timeline(random, a, std::move(sections)),
                                         std::move(cache)},
                 make_reducer(a), osr::store::with_manual_event_loop{}},
      arrangement_player{
          engine,
          arrangement_player::context_type{static_cast<const store_type::context_type&>(*this)},
          (*this)[&standalone_player_state::timeline],
          osr::store::constant{a},
          osr::store::constant{std::move(params)},
          (*this)[&standalone_player_state::cache],
          osr::store::constant{model::selection{model::cursor{}}},
          osr::store::constant{std::string{}},
          osr::store::constant{model::recording_settings{}},
          meter_tracks}
{
}

} // namespace osr::playback
