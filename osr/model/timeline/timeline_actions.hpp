#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/util/random.hpp"

#include <variant>

namespace osr::model {

// Grow the timeline to cover `duration`.
struct expand_timeline_action
{
    seconds duration{};
    timeline_generation_options options;
};

// The next region choices become the current ones; new next choices are drawn.
struct rechoose_timeline_action
{
};

// Rebuild the items from the arrangement's timeline, carrying the choices over.
struct sync_timeline_action
{
};

struct set_timeline_generator_action
{
    util::random_engine generator;
};

// A fresh gesture identifier, drawn from the state's generator.
struct new_timeline_gesture_action
{
};

// Take the arrangement's current form and let generation go on.
struct reset_timeline_form_action
{
};

using timeline_state_action = std::variant<expand_timeline_action, rechoose_timeline_action,
                                           sync_timeline_action, set_timeline_generator_action,
                                           new_timeline_gesture_action, reset_timeline_form_action>;

timeline_state update(timeline_state state, timeline_state_action action, const arrangement& a);

// The state brought in step with `new_arrangement` after an edit: unchanged
// when neither the current form nor anything the items are built from changed.
timeline_state sync_timeline_state(arrangement old_arrangement, arrangement new_arrangement,
                                   timeline_state state);

} // namespace osr::model
