#include "osr/model/app/app_reducer.hpp"

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/document_effects.hpp"
#include "osr/model/app/post_effects.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/documents/audio_collect.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/editor/keep_in_view.hpp"
#include "osr/model/settings/session_reducer.hpp"
#include "osr/model/settings/settings_reducer.hpp"

#include <type_traits>

namespace osr::model {

namespace {

using result = std::pair<melvador_app, melvador_app_effect>;

template <class E> melvador_app_effect widen(E e)
{
    if constexpr (requires { e.is_noop(); }) {
        if (e.is_noop())
            return store::noop;
    }
    return melvador_app_effect{std::move(e)};
}

melvador_app_effect then(melvador_app_effect first, melvador_app_effect second)
{
    return store::sequence(std::move(first), std::move(second));
}

// A save that ends after the document was edited must not take those edits
// back. The entry keeps the current arrangement and editor; of the saved
// document it takes only the audio paths the save moved (recordings, collected
// files), which the current arrangement must follow or lose its audio.
saved_action keep_edits_made_while_saving(saved_action saved, const history& h)
{
    if (h.entries.empty())
        return saved;
    arrangement current = current_arrangement(h);
    saved.document.editor = h.editor;
    if (current == saved.document.arrangement)
        return saved;
    arrangement moved_only = current;
    moved_only.audio_files = saved.document.arrangement.audio_files;
    if (moved_only == saved.document.arrangement)
        return saved;
    for (const auto& [id, path] : saved.document.arrangement.audio_files) {
        if (const auto* now = current.audio_files.find(id); now && *now != path)
            current.audio_files = current.audio_files.set(id, path);
    }
    saved.document.arrangement = std::move(current);
    return saved;
}

history_action prepare_history_action(history_action action, const history& h)
{
    auto fix = [&](recordable_action& r) {
        if (auto* saved = std::get_if<saved_action>(&r))
            *saved = keep_edits_made_while_saving(std::move(*saved), h);
    };
    if (auto* r = std::get_if<recordable_action>(&action))
        fix(*r);
    else if (auto* rec = std::get_if<record_action>(&action))
        fix(rec->action);
    return action;
}

std::pair<history, history_effect> apply_history(const history& h, history_action action,
                                                 const audio_cache& cache)
{
    return update(h, prepare_history_action(std::move(action), h), cache);
}

result save_and_collect(melvador_app app, const std::string& path)
{
    document_t document = current_document(app);
    auto plan = make_audio_collect_plan(document.arrangement.audio_files, path);
    document.arrangement = update(std::move(document.arrangement),
                                  arrangement_action{relink_audio_files_action{plan.files}});
    auto [cache, collect] =
        update(std::move(app.audio_cache), relink_and_collect_audio_action{plan.files});
    app.audio_cache = std::move(cache);

    melvador_app_effect notices = [notices =
                                       std::move(plan.notices)](const melvador_app_context& ctx) {
        for (const auto& m : notices)
            ctx.dispatch(messenger_action{m});
    };
    // The collect job's future completes only once every file is in place,
    // so the document is written only when the files it names exist.
    auto effect = then(then(std::move(notices), widen(std::move(collect))),
                       widen(save_document_effect(path, std::move(document))));
    return {std::move(app), std::move(effect)};
}

result apply_branch(melvador_app app, melvador_app_action action)
{
    return std::visit(
        [&](auto&& a) -> result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, load_from_bundle_content_action>) {
                auto e = load_document_from_bundle_content_effect(std::move(a.path),
                                                                  std::move(a.content));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, load_action>) {
                return {std::move(app), widen(load_document_effect(std::move(a.path)))};
            } else if constexpr (std::is_same_v<T, save_action>) {
                auto e = save_document_effect(std::move(a.path), current_document(app));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, save_and_collect_audio_action>) {
                return save_and_collect(std::move(app), a.path);
            } else if constexpr (std::is_same_v<T, save_current_session_action>) {
                auto e = save_current_session_effect(current_document(app),
                                                     current_file_path(app.history));
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, session_action>) {
                auto post = session_post_effect(a);
                auto [s, e] = update(std::move(app.session), std::move(a));
                app.session = std::move(s);
                return {std::move(app), then(widen(std::move(e)), std::move(post))};
            } else if constexpr (std::is_same_v<T, bundle_action>) {
                auto e =
                    update(std::move(a), current_document(app), app.audio_cache, app.subscription);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, audio_cache_action>) {
                auto [c, e] = update(std::move(app.audio_cache), std::move(a));
                app.audio_cache = std::move(c);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, document_cache_action>) {
                auto copy = a;
                auto [c, e] = update(std::move(app.document_cache), std::move(a));
                app.document_cache = std::move(c);
                auto post = document_cache_post_effect(std::move(copy), app.document_cache,
                                                       app.session.data);
                return {std::move(app), then(widen(std::move(e)), std::move(post))};
            } else if constexpr (std::is_same_v<T, history_action>) {
                auto post = history_post_effect(a);
                auto [h, e] = apply_history(app.history, std::move(a), app.audio_cache);
                app.history = std::move(h);
                return {std::move(app), then(widen(std::move(e)), std::move(post))};
            } else if constexpr (std::is_same_v<T, messenger_action>) {
                auto [m, e] = update(std::move(app.messenger), std::move(a));
                app.messenger = std::move(m);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, settings_action>) {
                auto [s, e] = update(std::move(app.settings), std::move(a));
                app.settings = std::move(s);
                return {std::move(app), widen(std::move(e))};
            } else if constexpr (std::is_same_v<T, status_action>) {
                app.status = update(std::move(app.status), std::move(a));
                return {std::move(app), store::noop};
            } else if constexpr (std::is_same_v<T, subscription_action>) {
                auto [s, e] = update(std::move(app.subscription), std::move(a));
                app.subscription = std::move(s);
                return {std::move(app), widen(std::move(e))};
            } else {
                static_assert(std::is_same_v<T, preview_action>);
                // The history's effects are always no-ops; a preview runs none.
                auto [h, e] = apply_history(app.history, std::move(a.action), app.audio_cache);
                preview_t preview{current_arrangement(h), std::move(h.editor)};
                app.status =
                    update(std::move(app.status), update_preview_status_action{std::move(preview)});
                return {std::move(app), store::noop};
            }
        },
        std::move(action));
}

// One step of the timeline gesture, applied to the current state.
void record_timeline_step(melvador_app& app, melvador_app_effect& effect, edit_action edit)
{
    const auto gesture = app.history.editor.timeline.gesture;
    history_action step = recordable_action{gesture_action{gesture, std::move(edit), /*mode=*/1}};
    auto [h, e] = update(std::move(app.history), std::move(step), app.audio_cache);
    app.history = std::move(h);
    effect = then(std::move(effect), widen(std::move(e)));
}

} // namespace

result update(melvador_app app, melvador_app_action action)
{
    const arrangement visible_before = visible_arrangement(app);
    const editor editor_before = app.history.editor;
    const bool was_playing = app.status.playing;

    auto [next, effect] = apply_branch(std::move(app), std::move(action));

    // The audio of what is shown, the preview's included.
    {
        const arrangement visible = visible_arrangement(next);
        if (!(visible.audio_files == visible_before.audio_files)) {
            auto [cache, e] = update_audio_cache(std::move(next.audio_cache), visible.audio_files);
            next.audio_cache = std::move(cache);
            effect = then(std::move(effect), widen(std::move(e)));
        }
    }

    // Timeline edits made in the editor become the arrangement's, one
    // undoable entry per gesture.
    const auto& timeline_before = editor_before.timeline;
    if (!(next.history.editor.timeline.ids == timeline_before.ids)) {
        record_timeline_step(next, effect,
                             arrangement_action{timeline_action{
                                 change_timeline_action{next.history.editor.timeline.ids}}});
    }
    if (!(next.history.editor.timeline.form == timeline_before.form)) {
        record_timeline_step(
            next, effect,
            arrangement_action{select_form_action{next.history.editor.timeline.form}});
    }

    if (!next.status.playing &&
        (was_playing || next.history.editor.selection != editor_before.selection)) {
        next.history.editor = update(std::move(next.history.editor),
                                     editor_action{update_playback_from_selection_action{}},
                                     current_arrangement(next.history));
    }

    if (!next.status.disable_keep_selection_in_view) {
        next.history.editor = keep_selection_and_tracks_in_view(
            std::move(next.history.editor), editor_before, current_arrangement(next.history),
            visible_before, next.settings.ui.zoom, next.status.viewport_width,
            next.status.viewport_height);
    }

    return {std::move(next), std::move(effect)};
}

} // namespace osr::model
