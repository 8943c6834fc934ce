/*
 * Applies one action to a player settings value and returns the changed value. update visits the
 * action and hands the settings to a temporary updater, whose overload for that action changes one
 * field or swaps the whole record; initial_player instead builds the settings for a loaded
 * document. Neither touches shared state.
 */
#include "osr/model/editor/playback_params.hpp"

namespace osr::model {

namespace {

track_id_set set_member(track_id_set s, const util::uuid_for<track>& id, bool enabled)
{
    return enabled ? s.insert(id) : s.erase(id);
}

struct playback_params_updater
{
    playback_params p;

    // Callable on an rvalue only, because the call moves p out and leaves the updater spent.
    playback_params operator()(const set_start_time_action& a) &&
    {
        p.start_time = a.start_time;
        return std::move(p);
    }
    playback_params operator()(const set_repeat_action& a) &&
    {
        p.repeat = a.repeat;
        return std::move(p);
    }
    playback_params operator()(const set_mute_action& a) &&
    {
        p.mute = set_member(std::move(p.mute), a.track_id, a.enabled);
        return std::move(p);
    }
    playback_params operator()(const set_solo_action& a) &&
    {
        p.solo = set_member(std::move(p.solo), a.track_id, a.enabled);
        return std::move(p);
    }
    playback_params operator()(const set_premute_action& a) &&
    {
        p.premute = set_member(std::move(p.premute), a.track_id, a.enabled);
        return std::move(p);
    }
    playback_params operator()(const update_playback_params_action& a) && { return a.params; }
};

} // namespace

playback_params initial_player(const playback_params& p)
{
    playback_params r;
    r.solo = p.solo;
    r.mute = p.mute;
    r.repeat_on_end = p.repeat_on_end;
    r.random_form = p.random_form;
    // The member defaults to true, so it has to be turned off here.
    r.selection_loop_enabled = false;
    return r;
}

playback_params update(playback_params p, playback_params_action action)
{
    return std::visit([&](const auto& a) { return playback_params_updater{std::move(p)}(a); },
                      action.as_variant());
}

} // namespace osr::model
