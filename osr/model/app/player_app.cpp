/*
 * Computes the player's next state and effect in two stages. apply_branch handles the action
 * itself, mostly by handing one part of the state to that part's reducer. update then compares the
 * result with the state before the action and brings the dependent parts in line: first the audio
 * cache, then the timeline state, then the ids in the arrangement's timeline. Effects from the
 * parts have their own types and pass through widen to become the player's.
 */
#include "osr/model/app/player_app.hpp"

#include "osr/model/app/document_effects.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/settings/settings_reducer.hpp"
#include "osr/model/variant_action_members.hpp"

#include <type_traits>

namespace osr::model {

namespace {

using result = std::pair<player_app, player_app_effect>;

// Tests for a no-op before wrapping, so that it turns into the player's own store::noop instead of
// a callable around a no-op. An effect type without is_noop is wrapped as it is.
template <class E> player_app_effect widen(E e)
{
    if constexpr (requires { e.is_noop(); }) {
        if (e.is_noop())
            return store::noop;
    }
    return player_app_effect{std::move(e)};
}

// Installs a loaded document, before the cache takes it. The player keeps its
// own master gain across documents; the timeline is laid out afresh from the
// document's form.
void install(player_app& app, const load_document_ok_action& ok)
{
    app.file_path = persist::box<std::string>{ok.path};
    // Read before the next line overwrites the arrangement: a player at 0.5 that loads a document
    // saved at 1.0 stays at 0.5.
    const float gain = app.arrangement.master_gain;
    app.arrangement = ok.document.arrangement;
    // Ids that came with the document are dropped here, before update syncs the timeline state
    // against the new arrangement.
    app.arrangement.timeline.ids = {};
    app.arrangement.master_gain = gain;
    app.playback_params = initial_player(ok.document.editor.player);
    // Set after initial_player, so it holds whatever the document's player settings say.
    app.playback_params.dynamic = false;
}

result apply_branch(player_app app, player_app_action action)
{
    return std::visit(
        [&](auto&& a) -> result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_from_bundle_content_action>) {
                // Loading changes no state here; a document enters the state through
                // load_document_ok_action in the document cache branch.
                return {std::move(app), widen(load_document_from_bundle_content_effect(
                                            std::move(a.path), std::move(a.content)))};
            } else if constexpr (std::is_same_v<T, load_action>) {
                return {std::move(app), widen(load_document_effect(std::move(a.path)))};
            } else if constexpr (std::is_same_v<T, clear_action>) {
                app.arrangement = initial_arrangement(a.generator);
                // Needs the new arrangement from the line above. The action's generator goes into
                // the arrangement, while the timeline state keeps the generator it had.
                app.timeline_state = initial_timeline(app.timeline_state.generator, app.arrangement,
                                                      app.arrangement.timeline.ids);
                return {std::move(app), store::noop};
            } else if constexpr (std::is_same_v<T, audio_cache_action>) {
                auto [cache, effect] = update(std::move(app.audio_cache), std::move(a));
                app.audio_cache = std::move(cache);
                return {std::move(app), widen(std::move(effect))};
            } else if constexpr (std::is_same_v<T, document_cache_action>) {
                // Has to come before the cache's update, which moves from the action: ok points
                // into it.
                if (const auto* ok = std::get_if<load_document_ok_action>(&a))
                    install(app, *ok);
                auto [cache, effect] = update(std::move(app.document_cache), std::move(a));
                app.document_cache = std::move(cache);
                return {std::move(app), widen(std::move(effect))};
            } else if constexpr (std::is_same_v<T, messenger_action>) {
                auto [m, effect] = update(std::move(app.messenger), std::move(a));
                app.messenger = std::move(m);
                return {std::move(app), widen(std::move(effect))};
            } else if constexpr (std::is_same_v<T, settings_action>) {
                auto [s, effect] = update(std::move(app.settings), std::move(a));
                app.settings = std::move(s);
                return {std::move(app), widen(std::move(effect))};
            } else if constexpr (std::is_same_v<T, timeline_state_action>) {
                // The timeline reducer reads the arrangement but returns only timeline state;
                // changed ids reach the arrangement at the end of update.
                app.timeline_state =
                    update(std::move(app.timeline_state), std::move(a), app.arrangement);
                return {std::move(app), store::noop};
            } else if constexpr (std::is_same_v<T, playback_params_action>) {
                app.playback_params = update(std::move(app.playback_params), std::move(a));
                return {std::move(app), store::noop};
            } else if constexpr (std::is_same_v<T, change_master_gain_action>) {
                app.arrangement.master_gain = a.gain;
                return {std::move(app), store::noop};
            } else {
                // Stops the build when an alternative is added to the variant without a branch of
                // its own.
                static_assert(std::is_same_v<T, edit_action>);
                // Without an editor the player has nothing to apply the other
                // edit families to.
                if (auto* edit = std::get_if<arrangement_action>(&a.value))
                    app.arrangement = update(std::move(app.arrangement), std::move(*edit));
                return {std::move(app), store::noop};
            }
        },
        std::move(action.value));
}

} // namespace

static_assert(detail::moves_without_throwing<player_app_action_variant>);
OSR_MODEL_VARIANT_ACTION_MEMBERS(, player_app_action_variant);

std::pair<player_app, player_app_effect> update(player_app app, player_app_action action)
{
    // Copied before app is moved away; the comparisons below need the state from before the branch
    // ran.
    const player_app previous = app;
    auto [next, effect] = apply_branch(std::move(app), std::move(action));

    // Compares the files rather than the action type, so a load, a clear or an edit that changes
    // them is covered alike. The cache's loading is sequenced behind the branch's own effect,
    // which is kept.
    if (next.arrangement.audio_files != previous.arrangement.audio_files) {
        auto [cache, load] =
            update_audio_cache(std::move(next.audio_cache), next.arrangement.audio_files);
        next.audio_cache = std::move(cache);
        effect = store::sequence(std::move(effect), widen(std::move(load)));
    }

    // Runs after every action, and after the branch, so it sees both the old and the final
    // arrangement.
    next.timeline_state =
        sync_timeline_state(previous.arrangement, next.arrangement, std::move(next.timeline_state));

    // Compares with the ids from before the branch, so a change made by the branch itself, such as
    // the rebuilt timeline of a clear, counts as well as one made by the sync. Unchanged ids skip
    // the extra pass through the arrangement reducer.
    if (next.timeline_state.ids != previous.timeline_state.ids) {
        next.arrangement = update(
            std::move(next.arrangement),
            arrangement_action{timeline_action{change_timeline_action{next.timeline_state.ids}}});
    }
    return {std::move(next), std::move(effect)};
}

} // namespace osr::model
