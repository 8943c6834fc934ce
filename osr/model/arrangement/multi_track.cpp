/*
 * Spreads one track change over several tracks. The targets are collected first, then each is
 * updated through the single-track update. The reference track receives the action as given, while
 * the others receive one that relative_action may turn into an equal shift.
 */
#include "osr/model/arrangement/multi_track.hpp"

#include <algorithm>
#include <vector>

namespace osr::model {

namespace {

std::vector<uuid_for<track>>
target_ids(const persist::table<track>& tracks, const uuid_for<track>& reference,
           bool reference_exists, const std::optional<persist::set<uuid_for<track>>>& selection)
{
    std::vector<uuid_for<track>> ids;
    if (!selection) {
        for (const auto& t : tracks) {
            ids.push_back(t.id);
        }
        return ids;
    }
    // Works on a copy of the selection. The reference is added even when not selected, and
    // identifiers without a track are dropped.
    auto chosen = *selection;
    if (reference_exists) {
        chosen = chosen.insert(reference);
    }
    for (const auto& id : chosen) {
        if (tracks.count(id) != 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

// The action a non-reference target receives.
track_action relative_action(const track& target, const track& ref, const track_action& action)
{
    if (const auto* a = std::get_if<change_panning_action>(&action)) {
        const float delta = a->panning - ref.panning;
        // With the reference going from 0.2 to 0.5, a target at 0.9 would reach 1.2 and is held at
        // 1.0.
        return change_panning_action{std::clamp(target.panning + delta, -1.0f, 1.0f)};
    }
    if (const auto* a = std::get_if<change_gain_slider_action>(&action)) {
        const double delta = a->position - track_gain_to_slider(ref.gain);
        // The shift is taken in slider positions rather than gain, so every fader travels the same
        // distance.
        return change_gain_slider_action{track_gain_to_slider(target.gain) + delta};
    }
    return action;
}

} // namespace

persist::table<track> update_tracks(persist::table<track> tracks, const uuid_for<track>& reference,
                                    std::optional<persist::set<uuid_for<track>>> selection,
                                    const track_action& action)
{
    const track* found = tracks.find(reference);
    const auto ids = target_ids(tracks, reference, found != nullptr, selection);
    // Without a reference there is no old value to measure a shift from, so all targets get the
    // action unchanged.
    if (found == nullptr) {
        for (const auto& id : ids) {
            tracks = tracks.update(id, [&](const track& t) { return update(t, action); });
        }
        return tracks;
    }
    // A copy of the old state: the loop replaces the table and may update the reference before
    // other targets, whose shift would then come out as zero.
    const track ref = *found;
    for (const auto& id : ids) {
        tracks = tracks.update(id, [&](const track& t) {
            return update(t, id == reference ? action : relative_action(t, ref, action));
        });
    }
    return tracks;
}

} // namespace osr::model
