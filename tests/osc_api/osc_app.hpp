/*
 * Holds a plain state value and the reducer that moves it forward. The reducer takes the state and
 * one action by value, picks the model's own reducer by the action's type, lets it replace one of
 * the three parts, and returns the whole state without any effect beside it.
 */
#pragma once

// The application state the OSC service's tests and benchmark drive: the
// arrangement, the timeline state and the playback parameters, with the
// actions the service dispatches.

#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/region_edit_actions.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/playback/arrangement_player.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace osr::osc_api::testing {

struct test_app
{
    model::arrangement arrangement;
    model::timeline_state timeline;
    model::playback_params params;
    bool operator==(const test_app&) const = default;
};

using test_action = std::variant<model::timeline_action, model::track_pair_action,
                                 model::playback_params_action, model::timeline_state_action,
                                 model::audio_cache_action, model::edit_regions_action>;

// Audio cache and region edit actions match no branch and return the state unchanged; having them
// in the variant lets code that dispatches them compile against this store.
inline test_app update(test_app app, test_action action)
{
    std::visit(
        [&app](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, model::timeline_action> ||
                          std::is_same_v<A, model::track_pair_action>) {
                app.arrangement =
                    model::update(std::move(app.arrangement), model::arrangement_action{a});
            } else if constexpr (std::is_same_v<A, model::playback_params_action>) {
                app.params = model::update(std::move(app.params), a);
            } else if constexpr (std::is_same_v<A, model::timeline_state_action>) {
                // Reads the arrangement as it stands now; an arrangement action by itself leaves
                // the timeline state untouched.
                app.timeline = model::update(std::move(app.timeline), a, app.arrangement);
            }
        },
        action);
    return app;
}

} // namespace osr::osc_api::testing
