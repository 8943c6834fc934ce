#pragma once

#include "osr/persist/set.hpp"
#include "osr/util/uuid.hpp"

#include <variant>

namespace osr::model {

struct track;

using track_id_set = persist::set<util::uuid_for<track>>;

// Player settings edited beside the arrangement. Member order is the order
// of the stored record. Times are seconds.
struct playback_params
{
    double start_time = 0.0;
    double loop_start_time = 0.0;
    double loop_duration = 8.0;
    bool loop_enabled = false;
    bool dynamic = true;
    bool expand = true;
    track_id_set solo;
    track_id_set mute;
    bool repeat = false;
    bool selection_loop_enabled = true;
    track_id_set premute;
    bool repeat_on_end = false;
    bool random_form = false;
    bool certainty = false;
    bool operator==(const playback_params&) const = default;
};

struct set_start_time_action
{
    double start_time = 0.0;
};

struct set_repeat_action
{
    bool repeat = false;
};

struct set_mute_action
{
    util::uuid_for<track> track_id;
    bool enabled = false;
};

struct set_solo_action
{
    util::uuid_for<track> track_id;
    bool enabled = false;
};

struct set_premute_action
{
    util::uuid_for<track> track_id;
    bool enabled = false;
};

struct update_playback_params_action
{
    playback_params params;
};

// A named type, so it stays distinct where it is itself an alternative of a
// larger action variant.
struct playback_params_action
    : std::variant<set_start_time_action, set_repeat_action, set_mute_action, set_solo_action,
                   set_premute_action, update_playback_params_action>
{
    using base = std::variant<set_start_time_action, set_repeat_action, set_mute_action,
                              set_solo_action, set_premute_action, update_playback_params_action>;
    using base::base;
    const base& as_variant() const { return *this; }
};

// Settings for a freshly loaded document: transport and loop back to their
// defaults, the solo and mute sets and two generation flags kept from `p`.
playback_params initial_player(const playback_params& p);

playback_params update(playback_params p, playback_params_action action);

} // namespace osr::model
