/*
 * Applies the actions on the history, the messenger, the settings, the status, the subscription
 * and the preview, and turns timeline edits into history entries. apply_state_branch hands the
 * part concerned to its own reducer, puts the result back and returns the effect widened to the
 * application's. A history action takes more steps: a saved document is adjusted before it is
 * recorded, and the session restore is followed afterwards. The application's reducer calls
 * record_timeline_changes once the action's branch is done, with the timeline as it was before.
 */
#include "osr/model/app/app_branches.hpp"

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/post_effects.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/settings/settings_reducer.hpp"

#include <type_traits>

namespace osr::model::detail {

namespace {

// A save that ends after the document was edited must not take those edits
// back. The entry keeps the current arrangement and editor; of the saved
// document it takes only the audio paths the save moved (recordings, collected
// files), which the current arrangement must follow or lose its audio.
saved_action keep_edits_made_while_saving(saved_action saved, const history& h)
{
    if (h.entries.empty())
        return saved;
    arrangement current = current_arrangement(h);
    // Set before the comparisons, so that each return below keeps the selection and view of now,
    // not those of the saved document.
    saved.document.editor = h.editor;
    if (current == saved.document.arrangement)
        return saved;
    // With the saved paths put in, the copy equals the saved arrangement when the audio files are
    // all that differs; the saved one is then taken whole.
    arrangement moved_only = current;
    moved_only.audio_files = saved.document.arrangement.audio_files;
    if (moved_only == saved.document.arrangement)
        return saved;
    // Only ids that both sides know are relinked. With ids 1 and 2 saved and 1 and 3 current, 1
    // takes its saved path, 2 stays removed and 3 keeps its own path.
    for (const auto& [id, path] : saved.document.arrangement.audio_files) {
        if (const auto* now = current.audio_files.find(id); now && *now != path)
            current.audio_files = current.audio_files.set(id, path);
    }
    saved.document.arrangement = std::move(current);
    return saved;
}

// A saved_action arrives bare or wrapped in a record_action, and both forms are adjusted; other
// actions pass unchanged.
history_action prepare_history_action(history_action action, const history& h)
{
    auto fix = [&](recordable_action& r) {
        if (auto* saved = std::get_if<saved_action>(&r.value))
            *saved = keep_edits_made_while_saving(std::move(*saved), h);
    };
    if (auto* r = std::get_if<recordable_action>(&action.value))
        fix(*r);
    else if (auto* rec = std::get_if<record_action>(&action.value))
        fix(rec->action);
    return action;
}

// Leaves `h` as it is and returns the new history, which is what lets a preview run an action
// without recording it.
std::pair<history, history_effect> apply_history(const history& h, history_action action,
                                                 const audio_cache& cache)
{
    return update(h, prepare_history_action(std::move(action), h), cache);
}

// One step of the timeline gesture, applied to the current state.
void record_timeline_step(melvador_app& app, melvador_app_effect& effect, edit_action edit)
{
    // Read before the history is moved into update below.
    const auto gesture = app.history.editor.timeline.gesture;
    history_action step = recordable_action{gesture_action{gesture, std::move(edit), /*mode=*/1}};
    auto [h, e] = update(std::move(app.history), std::move(step), app.audio_cache);
    app.history = std::move(h);
    effect = then(std::move(effect), widen(std::move(e)));
}

} // namespace

app_result apply_state_branch(melvador_app app, melvador_app_action action)
{
    return std::visit(
        [&](auto&& a) -> app_result {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, history_action>) {
                // Both this and the step need the action before it is moved, and the step also
                // needs the history before the change. If position 2 is shown when a restore
                // records its document behind it, the step carries 2 and follow_restored_work, run
                // on the new history, jumps back there.
                auto post = history_post_effect(a);
                const auto step = restored_work_step_of(app, a);
                auto [h, e] = apply_history(app.history, std::move(a), app.audio_cache);
                app.history = std::move(h);
                follow_restored_work(app, step);
                auto effect = then(widen(std::move(e)), std::move(post));
                // What the user has now may be what a waiting restore gives
                // way to.
                resume_restore(app, effect);
                return {std::move(app), std::move(effect)};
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
            } else if constexpr (std::is_same_v<T, preview_action>) {
                // The history's effects are always no-ops; a preview runs none.
                auto [h, e] = apply_history(app.history, std::move(a.action), app.audio_cache);
                // Braces evaluate from left to right, so the arrangement is read from `h` before
                // its editor is moved out.
                preview_t preview{current_arrangement(h), std::move(h.editor)};
                app.status =
                    update(std::move(app.status), update_preview_status_action{std::move(preview)});
                return {std::move(app), store::noop};
            } else {
                // The other actions are routed to apply_document_branch.
                return {std::move(app), store::noop};
            }
        },
        std::move(action.value));
}

// `timeline_before` must be a copy: each recorded step replaces app.history, and the form is
// compared after the ids may have been recorded. When both changed, two steps are recorded, the
// ids first.
void record_timeline_changes(melvador_app& app, melvador_app_effect& effect,
                             const timeline_state& timeline_before)
{
    if (!(app.history.editor.timeline.ids == timeline_before.ids)) {
        record_timeline_step(app, effect,
                             arrangement_action{timeline_action{
                                 change_timeline_action{app.history.editor.timeline.ids}}});
    }
    if (!(app.history.editor.timeline.form == timeline_before.form)) {
        record_timeline_step(
            app, effect, arrangement_action{select_form_action{app.history.editor.timeline.form}});
    }
}

} // namespace osr::model::detail
