// The player and the service over the editor's store, a unit of their own
// (see editor_rig.hpp).
#include "tests/osc_api/editor_rig.hpp"

#include "osr/store/constant.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace osr::osc_api::testing {

namespace {

// An edit of the arrangement, recorded in the history as the editor records
// its own.
template <class A> model::melvador_app_action recorded(A a)
{
    return model::history_action{
        model::recordable_action{model::edit_action{model::arrangement_action{std::move(a)}}}};
}

// The application's store takes the narrow actions wrapped as its own.
auto dispatch_to(editor_store& app)
{
    return [&app](auto a) -> store::future {
        using A = decltype(a);
        if constexpr (std::is_same_v<A, model::playback_params_action> ||
                      std::is_same_v<A, model::timeline_state_action>)
            return app.dispatch(model::history_action{model::editor_action{std::move(a)}});
        else if constexpr (std::is_same_v<A, model::audio_cache_action>)
            return app.dispatch(std::move(a));
        else if constexpr (std::is_same_v<A, model::edit_regions_action>)
            return app.dispatch(
                model::history_action{model::recordable_action{model::edit_action{std::move(a)}}});
        else
            return app.dispatch(recorded(std::move(a)));
    };
}

} // namespace

std::unique_ptr<playback::arrangement_player> make_editor_player(audio::engine& engine,
                                                                 editor_store& app)
{
    const auto history = app[&model::melvador_app::history];
    const auto editor =
        history.map([](const model::history& h) { return model::current_editor(h); });
    return std::make_unique<playback::arrangement_player>(
        engine, playback::arrangement_player::context_type{dispatch_to(app), app.loop()},
        editor[&model::editor::timeline],
        history.map([](const model::history& h) { return model::current_arrangement(h); }),
        editor[&model::editor::player], app[&model::melvador_app::audio_cache],
        editor[&model::editor::selection], store::constant{std::string{}},
        store::constant{model::recording_settings{}});
}

service::context_type editor_service_context(editor_store& app)
{
    return service::context_type{dispatch_to(app), app.loop()};
}

} // namespace osr::osc_api::testing
